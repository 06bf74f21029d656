// Idle wake-ups: a core from a plain user configuration (`corvane-helper
// run -static`: mixed inbound, DNS servers, rules, a URL-test group, the
// cache file and the clash API), the helper waiting for its client (`run`
// with the shipped proxy template) and v2ray with the same inbounds, all
// left idle side by side for the same window. Counts every thread's context
// switches (voluntary and not) and CPU time, and prints them per second
// with the ratio to v2ray.
//
//   conn_bench wake [seconds]   (CONN_BENCH_BASELINE=HELPER adds a baseline
//                                core and helper from another build)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/peers.h"

extern const char* const kHelperPath;     // helper_path.cc
extern const char* const kTemplatesPath;  // helper_path.cc

namespace {

namespace fs = std::filesystem;
using namespace bench;

struct WakeCounts {
  long long switches = 0;  // voluntary and involuntary, all threads
  double cpu_ms = 0;       // run time of all threads
  int threads = 0;
};

long long WakeStatusNumber(const std::string& text, const char* key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + std::strlen(key));
}

WakeCounts WakeCountsOf(pid_t pid) {
  WakeCounts c;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    const std::string text((std::istreambuf_iterator<char>(status)), {});
    c.switches += WakeStatusNumber(text, "\nvoluntary_ctxt_switches:") +
                  WakeStatusNumber(text, "\nnonvoluntary_ctxt_switches:");
    std::ifstream sched(task.path() / "schedstat");
    double run_ns = 0;
    if (sched >> run_ns) c.cpu_ms += run_ns / 1e6;
    ++c.threads;
  }
  return c;
}

void WakeWrite(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A user's configuration, with every server on loopback ports nothing
// answers on, so that nothing reaches the network.
std::string WakeCoreConfig(uint16_t socks, const fs::path& work) {
  return R"({"log":{"level":"warn","timestamp":true},
 "dns":{"servers":[{"type":"udp","tag":"dns_proxy","server":"127.0.0.1","server_port":9,"detour":"proxy"},
                   {"type":"udp","tag":"dns_direct","server":"127.0.0.1","server_port":9}],
        "rules":[{"domain_suffix":["example.cn"],"server":"dns_direct"}],"final":"dns_proxy"},
 "inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":)" +
         std::to_string(socks) + R"(}],
 "outbounds":[{"type":"selector","tag":"proxy","outbounds":["auto","direct"]},
              {"type":"urltest","tag":"auto","outbounds":["direct"],"url":"http://127.0.0.1:9/"},
              {"type":"direct","tag":"direct"},{"type":"block","tag":"block"}],
 "route":{"rules":[{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},
                   {"ip_is_private":true,"outbound":"direct"},{"domain_suffix":["example.cn"],"outbound":"direct"}],
          "final":"proxy","default_domain_resolver":"dns_direct"},
 "experimental":{"cache_file":{"enabled":true,"path":")" +
         (work / "cache.db").string() + R"("},"clash_api":{"external_controller":"127.0.0.1:)" +
         std::to_string(FreePort()) + R"("}}})";
}

struct WakeRacer {
  std::string name;
  pid_t pid = -1;
  WakeCounts before, after;
};

// `helper run` with its pipe, work directory and machine key in `dir`.
pid_t WakeStartHelper(const std::string& helper, const fs::path& dir, std::vector<std::string> args) {
  fs::create_directories(dir / "pipe");
  setenv("CORVANE_PIPE_DIR", (dir / "pipe").c_str(), 1);
  setenv("CORVANE_MACHINE_KEY_FILE", (dir / "machine.key").c_str(), 1);
  unsetenv("NOTIFY_SOCKET");
  std::vector<std::string> argv = {helper, "run", "-work-dir", (dir / "work").string(), "-socket",
                                   "\\\\.\\pipe\\wake-probe"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = Spawn(argv, true);
  // Ready once its control socket exists.
  for (int i = 0; i < 1000 && pid > 0 && !fs::exists(dir / "pipe" / "wake-probe"); ++i) usleep(10000);
  return pid;
}

}  // namespace

int WakeMain(int seconds) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = MakeRunDir();
  if (dir.empty()) return 1;
  std::vector<WakeRacer> racers;
  std::vector<std::pair<std::string, std::string>> helpers = {{"", kHelperPath}};
  if (const char* baseline = getenv("CONN_BENCH_BASELINE")) helpers.push_back({"baseline ", baseline});
  for (const auto& [label, helper] : helpers) {
    const fs::path core_dir = dir / (label + "core");
    const uint16_t socks = FreePort();
    fs::create_directories(core_dir / "work");
    WakeWrite(core_dir / "core.json", WakeCoreConfig(socks, core_dir / "work"));
    racers.push_back(
        {label + "core", WakeStartHelper(helper, core_dir, {"-static", "-config", (core_dir / "core.json").string()}), {}, {}});
    if (racers.back().pid > 0 && !WaitListening(socks)) std::fprintf(stderr, "%score did not listen\n", label.c_str());
    const fs::path helper_dir = dir / (label + "helper");
    racers.push_back({label + "helper", WakeStartHelper(helper, helper_dir,
                                                        {"-config", std::string(kTemplatesPath) + "/proxy.json"}),
                      {}, {}});
  }
  {
    const uint16_t socks = FreePort(), forward = FreePort();
    fs::create_directories(dir / "v2ray");
    WakeWrite(dir / "v2ray" / "v2ray.json",
              R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(forward) +
                  R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":9,"network":"tcp"}},)"
                  R"({"listen":"127.0.0.1","port":)" +
                  std::to_string(socks) +
                  R"(,"protocol":"socks","settings":{"auth":"noauth","udp":false}}],"outbounds":[{"protocol":"freedom"}]})");
    racers.push_back({"v2ray", Spawn({"v2ray", "-config", (dir / "v2ray" / "v2ray.json").string()}, true), {}, {}});
    if (racers.back().pid > 0 && !WaitListening(socks)) std::fprintf(stderr, "v2ray did not listen\n");
  }
  // Start-up work settles before the window opens.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string load_before = LoadAverage();
  for (WakeRacer& r : racers) r.before = WakeCountsOf(r.pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (WakeRacer& r : racers) r.after = WakeCountsOf(r.pid);
  for (WakeRacer& r : racers) Stop(r.pid);
  fs::remove_all(dir);

  std::printf("idle wake-ups over %d s, all side by side; load average before %s, after %s\n", seconds,
              load_before.c_str(), LoadAverage().c_str());
  std::printf("  (context switches of all threads per second, CPU ms per minute, threads at the end)\n");
  double v2ray_rate = -1, v2ray_cpu = -1;
  for (const WakeRacer& r : racers)
    if (r.name == "v2ray" && r.pid > 0) {
      v2ray_rate = double(r.after.switches - r.before.switches) / seconds;
      v2ray_cpu = (r.after.cpu_ms - r.before.cpu_ms) * 60 / seconds;
    }
  int failed = 0;
  for (const WakeRacer& r : racers) {
    if (r.pid <= 0) {
      std::printf("  %-16s did not start\n", r.name.c_str());
      ++failed;
      continue;
    }
    const double rate = double(r.after.switches - r.before.switches) / seconds;
    const double cpu = (r.after.cpu_ms - r.before.cpu_ms) * 60 / seconds;
    // A ratio to none is no figure: v2ray often does not wake at all.
    auto ratio = [](double ours, double theirs) {
      char text[32];
      if (theirs > 0)
        std::snprintf(text, sizeof text, "%6.1f x v2ray", ours / theirs);
      else
        std::snprintf(text, sizeof text, "v2ray none");
      return std::string(text);
    };
    std::printf("  %-16s %7.2f wake-ups/s (%s), CPU %7.2f ms/min (%s), %2d threads\n", r.name.c_str(), rate,
                ratio(rate, v2ray_rate).c_str(), cpu, ratio(cpu, v2ray_cpu).c_str(), r.after.threads);
  }
  return failed ? 1 : 0;
}
