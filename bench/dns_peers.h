// What the DNS benchmarks share: starting and stopping peer programs, and
// dnsperf's queries-per-second figure against a loopback port.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace dnsbench {

inline pid_t Spawn(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    // A benchmark that dies takes its peers with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

inline void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// What `cmd` (a shell command) writes to its standard output.
inline std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// dnsperf with `threads` client threads and `sockets` client sockets
// (one per thread when 0), with `in_flight` queries outstanding in all, in
// `mode` ("udp", "dot", "doh"; DoH queries are POSTed); `completed`, when
// given, receives the number of queries answered.
inline double Dnsperf(uint16_t port, const std::string& queries, int seconds, const std::string& mode = "udp",
                      int in_flight = 64, long* completed = nullptr, int threads = 1, int sockets = 0) {
  const std::string clients = std::to_string(std::max(sockets, threads));
  std::string cmd = "dnsperf -m " + mode + (mode == "doh" ? " -O doh-method=POST" : "") + " -s 127.0.0.1 -p " +
                    std::to_string(port) + " -d " + queries + " -c " + clients + " -T " + std::to_string(threads) + " -l " +
                    std::to_string(seconds) + " -q " + std::to_string(in_flight) + " 2>&1";
  const std::string out = Output(cmd);
  std::smatch m;
  if (completed && std::regex_search(out, m, std::regex("Queries completed:\\s+([0-9]+)"))) *completed = std::stol(m[1]);
  // Lost queries stall dnsperf's window until its time-out: worth a word.
  if (std::regex_search(out, m, std::regex("Queries lost:\\s+([0-9]+)")) && std::stol(m[1]) > 0)
    std::fprintf(stderr, "port %u: %s queries lost\n", unsigned(port), m[1].str().c_str());
  if (std::regex_search(out, m, std::regex("Queries per second:\\s+([0-9.]+)"))) return std::stod(m[1]);
  std::fprintf(stderr, "%s", out.c_str());
  return 0;
}

}  // namespace dnsbench
