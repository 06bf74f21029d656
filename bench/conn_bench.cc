// New-connection benchmark: the cost of setting a proxied connection up and
// tearing it down, measured on the helper process (`corvane-helper run
// -static`) beside v2ray and the direct path, all in one run.
//
// Beside them runs the floor: a minimal relay of the benchmark's own
// (floor_relay.cc: an epoll loop per CPU, the same SOCKS5 handshake, no
// core), which shows what the kernel alone costs per relayed connection.
//
//  1. HTTP, a new connection per request (wrk, `Connection: close`, 1 KiB
//     body from nginx): directly, through the direct inbound as a port
//     forward, through v2ray's dokodemo-door.
//  2. SOCKS5 connect, 1 KiB GET, close, from 50 client threads: directly,
//     through the mixed inbound, through v2ray's SOCKS inbound.
//  3. Idle connections through the mixed inbound (and v2ray's SOCKS
//     inbound): resident memory per connection and after they close.
//  4. Start-up: time from the process start to its first served SOCKS5
//     connection, threads and resident memory when ready.
//
// Each figure is the proxy's rate with the ratio to direct, and the CPU
// time of the proxy process per connection. With `cores` set, the proxies
// are pinned to that many cores (taskset) and the clients to others.
//
//   conn_bench [seconds per run] [rounds] [idle connections] [cores]
//   conn_bench start [starts]   (the start-up phase alone, many starts)
//   conn_bench floor SOCKS FORWARD TARGET   (the floor relay alone)
//   conn_bench wake [seconds]   (idle wake-ups, wake_probe.cc)
//   conn_bench streams [streams] [seconds] [rounds]   (parallel bulk streams
//       through the port forward beside v2ray and direct)
//   conn_bench idle [idle connections] [rounds]   (the idle phase alone, on
//       a fresh process each round: "before" is right after start-up)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/conn_rate.h"
#include "bench/floor_relay.h"
#include "bench/peers.h"

extern const char* const kHelperPath;  // helper_path.cc

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double CpuMicros(pid_t pid) { return ProcessCpu(pid).Total(); }

size_t SharedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  std::vector<std::string> seen;
  while (std::getline(maps, line)) {
    const size_t at = line.find('/');
    if (at == std::string::npos || line.find(".so", at) == std::string::npos) continue;
    std::string path = line.substr(at);
    if (std::find(seen.begin(), seen.end(), path) == seen.end()) seen.push_back(path);
  }
  return seen.size();
}

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> Pinned(const std::string& cpus, std::vector<std::string> args) {
  if (!cpus.empty()) args.insert(args.begin(), {"taskset", "-c", cpus});
  return args;
}

// nginx serving /1k (1024 bytes) on `port` with two workers.
pid_t StartNginx(const fs::path& dir, uint16_t port, const std::string& cpus) {
  fs::create_directories(dir / "www");
  WriteFile(dir / "www" / "1k", std::string(1024, 'x'));
  WriteFile(dir / "nginx.conf",
            "worker_processes 2; daemon off; pid " + (dir / "nginx.pid").string() +
                ";\nerror_log " + (dir / "error.log").string() +
                ";\nevents { worker_connections 16384; }\n"
                "http { access_log off; keepalive_timeout 0; client_body_temp_path " +
                (dir / "tmp").string() + "; proxy_temp_path " + (dir / "tmp").string() +
                "; fastcgi_temp_path " + (dir / "tmp").string() + "; uwsgi_temp_path " + (dir / "tmp").string() +
                "; scgi_temp_path " + (dir / "tmp").string() + ";\n  server { listen 127.0.0.1:" +
                std::to_string(port) + " backlog=8192; root " + (dir / "www").string() + "; } }\n");
  pid_t pid = Spawn(Pinned(cpus, {"nginx", "-e", (dir / "error.log").string(), "-p", dir.string(), "-c",
                                  (dir / "nginx.conf").string()}));
  if (pid > 0 && !WaitListening(port)) {
    Stop(pid);
    return -1;
  }
  return pid;
}

struct Proxy {
  pid_t pid = -1;
  double started_ms = -1;  // process start to first served SOCKS5 connection
  double started_cpu_ms = -1;  // CPU time the process took until then
};

// True once a SOCKS5 greeting on `port` is answered: the connection was
// accepted and served.
bool SocksGreets(uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  const unsigned char hello[] = {5, 1, 0};
  unsigned char reply[2];
  bool ok = write(fd, hello, 3) == 3 && read(fd, reply, 2) == 2 && reply[0] == 5;
  close(fd);
  return ok;
}

// Starts a proxy and waits for its SOCKS port to serve.
Proxy StartProxy(const std::vector<std::string>& args, uint16_t socks_port) {
  Proxy p;
  const auto start = Clock::now();
  p.pid = Spawn(args, true);
  if (p.pid <= 0) return p;
  while (Clock::now() - start < std::chrono::seconds(10)) {
    if (SocksGreets(socks_port)) {
      p.started_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      p.started_cpu_ms = CpuMicros(p.pid) / 1000;
      return p;
    }
    usleep(200);
  }
  Stop(p.pid);
  p.pid = -1;
  return p;
}

// The helper at `helper` with a mixed inbound on `socks` and a port
// forward from `forward` to `target`.
Proxy StartCore(const std::string& helper, const fs::path& dir, uint16_t socks, uint16_t forward, uint16_t target,
                const std::string& cpus) {
  fs::create_directories(dir);
  const std::string config =
      R"({"log":{"level":"warn","timestamp":true},"inbounds":[{"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":)" +
      std::to_string(socks) +
      R"(},{"type":"direct","tag":"forward","listen":"127.0.0.1","listen_port":)" + std::to_string(forward) +
      R"(,"override_address":"127.0.0.1","override_port":)" + std::to_string(target) +
      R"(}],"outbounds":[{"type":"direct","tag":"direct"}]})";
  WriteFile(dir / "core.json", config);
  setenv("CORVANE_PIPE_DIR", dir.c_str(), 1);
  return StartProxy(Pinned(cpus, {helper, "run", "-static", "-config", (dir / "core.json").string(),
                                  "-work-dir", (dir / "work").string(), "-socket", "\\\\.\\pipe\\conn-bench"}),
                    socks);
}

// This program as the floor relay.
Proxy StartFloor(uint16_t socks, uint16_t forward, uint16_t target, const std::string& cpus) {
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  return StartProxy(Pinned(cpus, {self, "floor", std::to_string(socks), std::to_string(forward), std::to_string(target)}),
                    socks);
}

Proxy StartV2Ray(const fs::path& dir, uint16_t socks, uint16_t forward, uint16_t target, const std::string& cpus) {
  nlohmann::json door = {{"listen", "127.0.0.1"},
                         {"port", forward},
                         {"protocol", "dokodemo-door"},
                         {"settings", {{"address", "127.0.0.1"}, {"port", target}, {"network", "tcp"}}}};
  nlohmann::json socks_in = {{"listen", "127.0.0.1"},
                             {"port", socks},
                             {"protocol", "socks"},
                             {"settings", {{"auth", "noauth"}, {"udp", false}}}};
  nlohmann::json cfg = {{"log", {{"loglevel", "warning"}}},
                        {"inbounds", nlohmann::json::array({door, socks_in})},
                        {"outbounds", nlohmann::json::array({{{"protocol", "freedom"}}})}};
  fs::create_directories(dir);
  WriteFile(dir / "v2ray.json", cfg.dump());
  return StartProxy(Pinned(cpus, {"v2ray", "-config", (dir / "v2ray.json").string()}), socks);
}

// Requests per second from wrk with a new connection per request.
double Wrk(uint16_t port, int seconds, const std::string& cpus) {
  std::string cmd = "wrk -t2 -c50 -d" + std::to_string(seconds) + "s -H 'Connection: close' http://127.0.0.1:" +
                    std::to_string(port) + "/1k";
  if (!cpus.empty()) cmd = "taskset -c " + cpus + " " + cmd;
  const std::string out = CommandOutput(cmd + " 2>&1");
  const size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) return -1;
  double rate = std::atof(out.c_str() + at + 13);
  // Failed connections or other answers than 200 make the rate meaningless.
  for (const char* bad : {"Socket errors", "Non-2xx"}) {
    const size_t e = out.find(bad);
    if (e == std::string::npos) continue;
    std::fprintf(stderr, "wrk on port %u: %s\n", port, out.substr(e, out.find('\n', e) - e).c_str());
    if (bad[0] == 'N') return -1;
  }
  return rate;
}

// Reads one response with a 1 KiB body: the head, then the body's 1024
// bytes. Like an HTTP client it stops there rather than waiting for the
// server's close to travel back through the proxy.
bool ReadResponse(int fd) {
  char buf[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n <= 0) return false;
    have += size_t(n);
    const std::string_view text(buf, have);
    const size_t head = text.find("\r\n\r\n");
    if (head != std::string_view::npos && have - head - 4 >= 1024) return text.compare(0, 12, "HTTP/1.1 200") == 0;
    if (have == sizeof buf) return false;
  }
}

bool SocksConnect(int fd, uint16_t target) {
  const unsigned char hello[] = {5, 1, 0};
  const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(target >> 8), uint8_t(target)};
  unsigned char reply[10];
  return write(fd, hello, 3) == 3 && read(fd, reply, 2) == 2 && reply[1] == 0 && write(fd, request, 10) == 10 &&
         read(fd, reply, 10) == 10 && reply[1] == 0;
}

// One exchange: connect (through SOCKS5 when `socks`), GET 1 KiB, read the
// response, close.
bool Exchange(uint16_t port, bool socks, uint16_t target) {
  static const char kGet[] = "GET /1k HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  int fd = Connect(port);
  if (fd < 0) return false;
  bool ok = (!socks || SocksConnect(fd, target)) && write(fd, kGet, sizeof kGet - 1) == ssize_t(sizeof kGet - 1) &&
            ReadResponse(fd);
  close(fd);
  return ok;
}

// Exchanges per second from 50 client threads for `seconds`.
double ExchangeRate(uint16_t port, bool socks, uint16_t target, int seconds, const std::vector<int>& client_cpus) {
  const RateRun run = ConcurrentRate(50, seconds, [&] { return Exchange(port, socks, target); }, client_cpus);
  if (run.failed) std::fprintf(stderr, "port %u: %ld of %ld exchanges failed\n", port, run.failed, run.done + run.failed);
  return run.per_second;
}

struct Measured {
  std::vector<double> rate, cpu_us, user_us;
};

// Runs `run` (returns connections per second) while reading the CPU time
// of `pid`, and records the rate and the CPU microseconds per connection,
// all of it and the part spent outside the kernel.
template <typename Run>
void Measure(Measured& m, pid_t pid, int seconds, Run run) {
  const CpuTimes cpu0 = pid > 0 ? ProcessCpu(pid) : CpuTimes{};
  const double rate = run();
  const CpuTimes cpu1 = pid > 0 ? ProcessCpu(pid) : CpuTimes{};
  m.rate.push_back(rate);
  const double connections = rate * seconds;
  const bool known = pid > 0 && rate > 0;
  m.cpu_us.push_back(known ? (cpu1.Total() - cpu0.Total()) / connections : -1);
  m.user_us.push_back(known ? (cpu1.user - cpu0.user) / connections : -1);
}

struct IdleFigures {
  long before = -1, idle = -1, after = -1;
  int opened = 0;
};

// `count` idle SOCKS5-relayed connections to a listener that holds them;
// the proxy's resident memory before, while they are open and after they
// have closed.
IdleFigures IdleRun(pid_t pid, uint16_t socks, int count) {
  IdleFigures f;
  uint16_t target;
  int listen_fd = ListenLoopback(target, 8192);
  std::vector<int> clients, servers;
  usleep(300000);
  f.before = StatusField(pid, "VmRSS");
  for (int i = 0; i < count; ++i) {
    int c = Connect(socks);
    if (c < 0 || !SocksConnect(c, target)) {
      if (c >= 0) close(c);
      break;
    }
    int s = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    char b = 'x';
    // One byte each way, so both directions of the relay have run.
    if (s < 0 || write(c, &b, 1) != 1 || read(s, &b, 1) != 1 || write(s, &b, 1) != 1 || read(c, &b, 1) != 1) {
      close(c);
      if (s >= 0) close(s);
      break;
    }
    clients.push_back(c);
    servers.push_back(s);
    ++f.opened;
  }
  usleep(300000);
  f.idle = StatusField(pid, "VmRSS");
  for (int fd : clients) close(fd);
  for (int fd : servers) close(fd);
  close(listen_fd);
  // The proxy sees the closes and lets go; give its collector (v2ray) the
  // same time.
  usleep(1500000);
  f.after = StatusField(pid, "VmRSS");
  return f;
}

std::string Cpus(int first, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(first + i);
  return s;
}

// A fresh directory for one run's files; empty when none could be made.
fs::path MakeRunDir() {
  char tmpl[] = "/tmp/conn-bench-XXXXXX";
  return mkdtemp(tmpl) ? fs::path(tmpl) : fs::path();
}

// As many open descriptors as the hard limit allows: the idle phase holds
// two per connection.
void RaiseDescriptorLimit() {
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int StartupMain(int starts);
int IdleMain(int connections, int rounds);
int WakeMain(int seconds);
int StreamsMain(int streams, int seconds, int rounds);

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "start") return StartupMain(argc > 2 ? std::atoi(argv[2]) : 40);
  if (argc == 5 && std::string_view(argv[1]) == "floor")
    return bench::FloorRelayMain(uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])),
                                 uint16_t(std::atoi(argv[4])));
  if (argc > 1 && std::string_view(argv[1]) == "streams")
    return StreamsMain(argc > 2 ? std::max(1, std::atoi(argv[2])) : 8, argc > 3 ? std::max(1, std::atoi(argv[3])) : 5,
                       argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
  if (argc > 1 && std::string_view(argv[1]) == "wake") return WakeMain(argc > 2 ? std::max(1, std::atoi(argv[2])) : 60);
  if (argc > 1 && std::string_view(argv[1]) == "idle")
    return IdleMain(argc > 2 ? std::atoi(argv[2]) : 4000, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 4000;
  const int cores = argc > 4 ? std::atoi(argv[4]) : 0;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  // With `cores`, the proxies run on cores 0.., nginx on the next two and
  // the clients on the rest.
  const int ncpu = int(std::thread::hardware_concurrency());
  const std::string proxy_cpus = cores > 0 ? Cpus(0, cores) : "";
  const std::string nginx_cpus = cores > 0 ? Cpus(cores, 2) : "";
  const std::string client_cpus = cores > 0 && ncpu > cores + 2 ? Cpus(cores + 2, ncpu - cores - 2) : "";
  std::vector<int> client_cpu_list;
  for (int i = cores + 2; cores > 0 && i < ncpu; ++i) client_cpu_list.push_back(i);

  const fs::path dir = MakeRunDir();
  if (dir.empty()) return 1;
  // nginx's workers run as another user and must read the page.
  chmod(dir.c_str(), 0755);
  const uint16_t target = FreePort();
  pid_t nginx = StartNginx(dir / "nginx", target, nginx_cpus);
  if (nginx < 0) {
    std::fprintf(stderr, "nginx did not start\n");
    fs::remove_all(dir);
    return 1;
  }

  // The proxies raced in each round: this build's helper, v2ray, and with
  // CONN_BENCH_BASELINE another build of the helper (an earlier commit).
  struct Racer {
    std::string name;
    std::function<Proxy(uint16_t socks, uint16_t forward)> start;
    Measured http, socks;
    std::vector<double> started, started_cpu;
    long threads = -1, rss = -1;
    size_t libraries = 0;
    bool rates_only = false;  // the floor: no idle or start-up figures
  };
  std::vector<Racer> racers;
  auto race = [&](std::string name, std::function<Proxy(uint16_t, uint16_t)> start, bool rates_only = false) {
    racers.emplace_back();
    racers.back().name = std::move(name);
    racers.back().start = std::move(start);
    racers.back().rates_only = rates_only;
  };
  race("core", [&](uint16_t s, uint16_t f) { return StartCore(kHelperPath, dir / "core", s, f, target, proxy_cpus); });
  if (const char* baseline = getenv("CONN_BENCH_BASELINE"))
    race("baseline", [&, helper = std::string(baseline)](uint16_t s, uint16_t f) {
      return StartCore(helper, dir / "baseline", s, f, target, proxy_cpus);
    });
  race("v2ray", [&](uint16_t s, uint16_t f) { return StartV2Ray(dir / "v2ray", s, f, target, proxy_cpus); });
  race("floor", [&](uint16_t s, uint16_t f) { return StartFloor(s, f, target, proxy_cpus); }, true);

  const std::string load_before = LoadAverage();
  Measured http_direct, socks_direct;
  for (int round = 0; round < rounds; ++round) {
    Measure(http_direct, -1, seconds, [&] { return Wrk(target, seconds, client_cpus); });
    Measure(socks_direct, -1, seconds,
            [&] { return ExchangeRate(target, false, target, seconds, client_cpu_list); });
    for (Racer& r : racers) {
      const uint16_t socks = FreePort(), forward = FreePort();
      Proxy p = r.start(socks, forward);
      if (p.pid < 0) {
        std::fprintf(stderr, "%s did not start\n", r.name.c_str());
        continue;
      }
      r.started.push_back(p.started_ms);
      r.started_cpu.push_back(p.started_cpu_ms);
      if (round == 0) {
        r.threads = StatusField(p.pid, "Threads");
        r.rss = StatusField(p.pid, "VmRSS");
        r.libraries = SharedLibraries(p.pid);
      }
      Measure(r.http, p.pid, seconds, [&] { return Wrk(forward, seconds, client_cpus); });
      Measure(r.socks, p.pid, seconds, [&] { return ExchangeRate(socks, true, target, seconds, client_cpu_list); });
      if (round == rounds - 1 && idle > 0 && !r.rates_only) {
        IdleFigures f = IdleRun(p.pid, socks, idle);
        const double per = f.opened ? (f.idle - f.before) / double(f.opened) : 0;
        std::printf(
            "%-8s idle connections through its SOCKS inbound: %d open, %.1f KiB each; RSS before %ld KiB, idle %ld "
            "KiB, after close %ld KiB (%+ld KiB)\n",
            r.name.c_str(), f.opened, per, f.before, f.idle, f.after, f.after - f.before);
      }
      Stop(p.pid);
    }
  }
  Stop(nginx);
  fs::remove_all(dir);

  std::printf("new connections, %d s per run, %d rounds, proxies on %s; load average before %s, after %s\n", seconds,
              rounds, cores > 0 ? ("cores " + proxy_cpus).c_str() : "all cores", load_before.c_str(),
              LoadAverage().c_str());
  std::printf(
      "  (rate median per second, ratio to direct, CPU us per connection of the proxy and of it in user space; all "
      "rates)\n");
  auto line = [](const std::string& name, const Measured& m, double direct) {
    const double r = Median(m.rate);
    const double cpu = Median(m.cpu_us);
    char cpu_text[48] = "      -";
    if (cpu > 0) std::snprintf(cpu_text, sizeof cpu_text, "%7.0f us (user %4.0f us)", cpu, Median(m.user_us));
    std::printf("  %-32s %8.0f  %.2f x  %s  [%s]\n", name.c_str(), r, direct > 0 ? r / direct : 0, cpu_text,
                List(m.rate).c_str());
  };
  const double http = Median(http_direct.rate), socks = Median(socks_direct.rate);
  std::printf(" HTTP, Connection: close, through the port forward (v2ray: dokodemo-door)\n");
  line("direct to nginx", http_direct, http);
  for (const Racer& r : racers) line(r.name, r.http, http);
  std::printf(" SOCKS5 connect, GET 1 KiB, close, through the SOCKS inbound\n");
  line("direct to nginx", socks_direct, socks);
  for (const Racer& r : racers) line(r.name, r.socks, socks);
  std::printf(" start-up to the first served connection (ms, median [all]; CPU ms of the process until then, "
              "which the load of the machine does not stretch); threads, resident memory, libraries when ready\n");
  for (const Racer& r : racers)
    if (!r.rates_only)
      std::printf("  %-8s %6.1f ms [%s]; CPU %5.1f ms [%s]; %ld threads, %ld KiB, %zu shared libraries\n",
                r.name.c_str(), Median(r.started), List(r.started).c_str(), Median(r.started_cpu),
                List(r.started_cpu).c_str(), r.threads, r.rss, r.libraries);
  return 0;
}

namespace {

// CPU time of every live thread of a process, in milliseconds, from the
// scheduler's nanosecond counters: finer than the clock ticks of
// /proc/PID/stat, which are 10 ms.
double ThreadCpuMs(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  double ns = 0;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e6;
}

}  // namespace

// Gbit/s that `streams` parallel iperf3 streams to 127.0.0.1:`port` moved,
// or a negative number on failure.
double ParallelIperf(uint16_t port, int streams, int seconds) {
  const std::string out = CommandOutput("iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -P " +
                                        std::to_string(streams) + " -t " + std::to_string(seconds));
  try {
    return nlohmann::json::parse(out)["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
  } catch (...) {
    return -1;
  }
}

// Bulk streams side by side: `streams` iperf3 streams at once, directly,
// through the core's port forward (a direct inbound) and through v2ray's
// dokodemo-door, each proxy started afresh per round, so that its I/O pool
// begins as small as a user's does. Prints the medians, the ratios and the
// proxies' threads at the end of a run.
int StreamsMain(int streams, int seconds, int rounds) {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = MakeRunDir();
  if (dir.empty()) return 1;
  const uint16_t target = FreePort();
  const pid_t server = Spawn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(target)}, true);
  if (server <= 0 || !WaitListening(target)) {
    std::fprintf(stderr, "iperf3 did not start\n");
    Stop(server);
    return 1;
  }
  struct Racer {
    std::string name;
    std::function<Proxy(uint16_t socks, uint16_t forward)> start;  // none: direct
    std::vector<double> runs, threads;
  };
  std::vector<Racer> racers;
  racers.push_back({"direct", nullptr, {}, {}});
  racers.push_back({"core", [&](uint16_t s, uint16_t f) { return StartCore(kHelperPath, dir / "core", s, f, target, ""); },
                    {}, {}});
  if (const char* baseline = getenv("CONN_BENCH_BASELINE"))
    racers.push_back({"baseline",
                      [&, helper = std::string(baseline)](uint16_t s, uint16_t f) {
                        return StartCore(helper, dir / "baseline", s, f, target, "");
                      },
                      {}, {}});
  racers.push_back({"v2ray", [&](uint16_t s, uint16_t f) { return StartV2Ray(dir / "v2ray", s, f, target, ""); },
                    {}, {}});
  const std::string load_before = LoadAverage();
  for (int round = 0; round < rounds; ++round)
    for (Racer& r : racers) {
      if (!r.start) {
        r.runs.push_back(ParallelIperf(target, streams, seconds));
        continue;
      }
      const uint16_t forward = FreePort();
      Proxy p = r.start(FreePort(), forward);
      if (p.pid < 0) {
        std::fprintf(stderr, "%s did not start\n", r.name.c_str());
        r.runs.push_back(-1);
        continue;
      }
      r.runs.push_back(ParallelIperf(forward, streams, seconds));
      r.threads.push_back(double(StatusField(p.pid, "Threads")));
      Stop(p.pid);
    }
  Stop(server);
  fs::remove_all(dir);
  std::printf("%d bulk streams at once, %d s runs, %d rounds; load average before %s, after %s\n", streams, seconds,
              rounds, load_before.c_str(), LoadAverage().c_str());
  double direct = -1, v2ray = -1;
  for (const Racer& r : racers) {
    if (r.name == "direct") direct = Median(r.runs);
    if (r.name == "v2ray") v2ray = Median(r.runs);
  }
  for (const Racer& r : racers) {
    const double rate = Median(r.runs);
    std::printf("  %-8s %7.2f Gbit/s [%s]", r.name.c_str(), rate, List(r.runs).c_str());
    if (r.start) std::printf(", %2.0f threads", Median(r.threads));
    if (r.start && direct > 0 && v2ray > 0 && rate > 0)
      std::printf(", %.2f x direct, %.2f x v2ray", rate / direct, rate / v2ray);
    std::printf("\n");
  }
  return 0;
}

// The start-up phase alone: `starts` starts of each proxy, taken in turn so
// that a change of load hits both alike, each timed from the spawn to its
// first served SOCKS5 connection.
int StartupMain(int starts) {
  signal(SIGPIPE, SIG_IGN);
  const fs::path dir = MakeRunDir();
  if (dir.empty()) return 1;
  const uint16_t target = FreePort();
  struct Racer {
    std::string name;
    std::function<Proxy(uint16_t socks, uint16_t forward)> start;
    std::vector<double> wall, cpu, threads, rss;
  };
  std::vector<Racer> racers;
  auto race = [&](std::string name, std::function<Proxy(uint16_t, uint16_t)> start) {
    racers.emplace_back();
    racers.back().name = std::move(name);
    racers.back().start = std::move(start);
  };
  race("core", [&](uint16_t s, uint16_t f) { return StartCore(kHelperPath, dir / "core", s, f, target, ""); });
  if (const char* baseline = getenv("CONN_BENCH_BASELINE"))
    race("baseline", [&, helper = std::string(baseline)](uint16_t s, uint16_t f) {
      return StartCore(helper, dir / "baseline", s, f, target, "");
    });
  race("v2ray", [&](uint16_t s, uint16_t f) { return StartV2Ray(dir / "v2ray", s, f, target, ""); });
  const std::string load_before = LoadAverage();
  for (int i = 0; i < starts; ++i)
    for (Racer& r : racers) {
      Proxy p = r.start(FreePort(), FreePort());
      if (p.pid < 0) {
        std::fprintf(stderr, "%s did not start\n", r.name.c_str());
        continue;
      }
      r.wall.push_back(p.started_ms);
      r.cpu.push_back(ThreadCpuMs(p.pid));
      r.threads.push_back(double(StatusField(p.pid, "Threads")));
      r.rss.push_back(double(StatusField(p.pid, "VmRSS")));
      Stop(p.pid);
    }
  fs::remove_all(dir);
  std::printf("start-up to the first served SOCKS5 connection, %d starts each; load average before %s, after %s\n",
              starts, load_before.c_str(), LoadAverage().c_str());
  std::printf("  (medians; CPU is that of the threads alive at that moment; threads and resident memory then)\n");
  for (const Racer& r : racers) {
    std::vector<double> sorted = r.wall;
    std::sort(sorted.begin(), sorted.end());
    const double quartile = sorted.empty() ? 0 : sorted[sorted.size() / 4];
    std::printf("  %-8s %6.1f ms (first quartile %5.1f), CPU %5.1f ms, %3.0f threads, %6.0f KiB\n", r.name.c_str(),
                Median(r.wall), quartile, Median(r.cpu), Median(r.threads), Median(r.rss));
  }
  return 0;
}

// The idle phase alone: each round starts every proxy afresh, so the
// memory a first burst of connections keeps counts in "after close".
int IdleMain(int connections, int rounds) {
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  const fs::path dir = MakeRunDir();
  if (dir.empty()) return 1;
  // Nothing is forwarded in this phase; the port forward points at a
  // closed port.
  const uint16_t target = FreePort();
  struct Racer {
    std::string name;
    std::function<Proxy(uint16_t socks, uint16_t forward)> start;
    std::vector<double> per = {}, idle = {}, after = {};
  };
  std::vector<Racer> racers;
  racers.push_back({"core", [&](uint16_t s, uint16_t f) {
                      return StartCore(kHelperPath, dir / "core", s, f, target, "");
                    }});
  if (const char* baseline = getenv("CONN_BENCH_BASELINE"))
    racers.push_back({"baseline", [&, helper = std::string(baseline)](uint16_t s, uint16_t f) {
                        return StartCore(helper, dir / "baseline", s, f, target, "");
                      }});
  racers.push_back({"v2ray", [&](uint16_t s, uint16_t f) { return StartV2Ray(dir / "v2ray", s, f, target, ""); }});
  const std::string load_before = LoadAverage();
  for (int round = 0; round < rounds; ++round)
    for (Racer& r : racers) {
      const uint16_t socks = FreePort();
      Proxy p = r.start(socks, FreePort());
      if (p.pid < 0) {
        std::fprintf(stderr, "%s did not start\n", r.name.c_str());
        continue;
      }
      IdleFigures f = IdleRun(p.pid, socks, connections);
      Stop(p.pid);
      const double per = f.opened ? (f.idle - f.before) / double(f.opened) : 0;
      r.per.push_back(per);
      r.idle.push_back(double(f.idle - f.before));
      r.after.push_back(double(f.after - f.before));
      std::printf(
          "%-8s round %d: %d open, %.1f KiB each; RSS before %ld KiB, idle %ld KiB, after close %ld KiB (%+ld KiB)\n",
          r.name.c_str(), round + 1, f.opened, per, f.before, f.idle, f.after, f.after - f.before);
    }
  fs::remove_all(dir);
  std::printf("idle connections through the SOCKS inbound, %d each, %d rounds on fresh processes; load average before "
              "%s, after %s\n",
              connections, rounds, load_before.c_str(), LoadAverage().c_str());
  std::printf("  (medians: KiB per open connection; KiB above the level before they opened, after they closed)\n");
  for (const Racer& r : racers)
    std::printf("  %-8s %5.1f KiB each, after close %+6.0f KiB [%s]\n", r.name.c_str(), Median(r.per),
                Median(r.after), List(r.after).c_str());
  return 0;
}
