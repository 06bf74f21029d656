// Shared pieces of the benchmarks that race real peers: starting and
// stopping peer programs, free loopback ports, iperf3 runs, medians and
// resident memory.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Standard output goes to /dev/null, and standard error too when `quiet`.
inline pid_t Spawn(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Waits until something listens on 127.0.0.1:`port`, read from the kernel's
// socket table: a probing connection would be relayed to the single-client
// iperf3 server and taken for a test.
inline bool WaitListening(uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (int i = 0; i < 500; ++i) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
      char addr[64], remote[64], state[8];
      int slot;
      if (std::sscanf(line.c_str(), " %d: %63s %63s %7s", &slot, addr, remote, state) == 4 &&
          std::strcmp(addr, local) == 0 && std::strcmp(state, "0A") == 0)
        return true;
    }
    usleep(10000);
  }
  return false;
}

// What a shell command printed on its standard output.
inline std::string CommandOutput(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A listening socket on 127.0.0.1 at a free port, which is stored in `port`.
inline int ListenLoopback(uint16_t& port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Gbit/s received by the iperf3 server, or a negative number on failure.
// With `pin`, the client runs on core 0 and the server on core 1.
inline double Iperf(uint16_t port, int seconds, bool pin) {
  std::string cmd = "iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -t " + std::to_string(seconds);
  if (pin) cmd += " -A 0,1";
  const std::string out = CommandOutput(cmd);
  try {
    auto j = nlohmann::json::parse(out);
    return j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
  } catch (...) {
    return -1;
  }
}

// A number from /proc/PID/status ("VmRSS", "Threads").
inline long StatusField(pid_t pid, const char* name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(name);
  while (std::getline(status, line))
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  return -1;
}

// User and system CPU time of a process, all threads, in microseconds.
struct CpuTimes {
  double user = 0, system = 0;
  double Total() const { return user + system; }
};

inline CpuTimes ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const double tick = 1e6 / double(sysconf(_SC_CLK_TCK));
  return {double(utime) * tick, double(stime) * tick};
}

// The CPU time of a process and of its children alive now (a server
// whose master process hands connections to worker processes).
inline CpuTimes ProcessTreeCpu(pid_t pid) {
  CpuTimes sum = ProcessCpu(pid);
  const std::string id = std::to_string(pid);
  std::ifstream children("/proc/" + id + "/task/" + id + "/children");
  for (pid_t child; children >> child;) {
    const CpuTimes c = ProcessCpu(child);
    sum.user += c.user;
    sum.system += c.system;
  }
  return sum;
}

// The CPU seconds a process has used, user and system.
inline double ProcessCpuSeconds(pid_t pid) { return ProcessCpu(pid).Total() / 1e6; }

inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The median of the runs that succeeded (a failed iperf3 run gives -1).
inline double Median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string List(const std::vector<double>& v) {
  std::string s;
  char b[32];
  for (double x : v) {
    if (x < 0)
      std::snprintf(b, sizeof b, "%sfailed", s.empty() ? "" : " ");
    else
      std::snprintf(b, sizeof b, "%s%.2f", s.empty() ? "" : " ", x);
    s += b;
  }
  return s;
}

// One line of a throughput race: the median and every run.
inline void PrintRuns(const char* what, const std::vector<double>& runs) {
  std::printf("%-36s %10.2f Gbit/s   (runs: %s)\n", what, Median(runs), List(runs).c_str());
}

inline long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

inline int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace bench
