// Shadowsocks benchmark, in one run beside its peers: one bulk iperf3
// stream per method through our outbound and our inbound (in this process,
// and in a process of its own as the peers' servers run), beside
// v2ray-to-v2ray, our outbound to Debian's ss-server beside ss-tunnel to
// ss-server (ss-libev to ss-libev), and direct. The 2022 edition has no
// packaged peer: ours to ours only. Each tunnel's rate comes with the CPU
// seconds its processes spent per GB, steadier on a busy machine. Then the
// resident memory per idle relayed connection (aes-128-gcm, both ends of
// the tunnel): ours to ours beside ss-tunnel to ss-server and v2ray to
// v2ray.
//
//   ss_bench [seconds per run] [rounds] [idle connections] [methods, comma-separated]
//   ss_bench serve METHOD PASSWORD PORT    (our inbound alone)
#include <malloc.h>

#include <csignal>
#include <cstdlib>

#include <fstream>
#include <string_view>

#include "bench/client_relay.h"
#include "bench/direct_outbound.h"
#include "bench/idle_memory.h"
#include "bench/peers.h"
#include "core/protocol/shadowsocks/inbound.h"
#include "core/protocol/shadowsocks/outbound.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace ss_bench {

using namespace bench;

namespace {

const char* kPassword = "bench";
// The 2022 edition's key: 16 bytes in base64.
const char* kKey2022 = "YmVuY2gta2V5LTE2LWJ5dA==";

struct Tunnel {
  pid_t server = -1;
  pid_t client = -1;
  uint16_t server_port = 0;
  uint16_t client_port = 0;
  ~Tunnel() {
    Stop(client);
    Stop(server);
  }
};

pid_t StartServer(const std::string& method, uint16_t& port) {
  port = FreePort();
  pid_t pid = Spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m", method});
  if (pid > 0 && !WaitListening(port)) {
    Stop(pid);
    return -1;
  }
  return pid;
}

std::shared_ptr<adapter::Outbound> NewOutbound(const std::string& method, const std::string& password, uint16_t port) {
  option::ShadowsocksOutboundOptions options;
  options.server = "127.0.0.1";
  options.server_port = port;
  options.method = method;
  options.password = password;
  auto outbound =
      shadowsocks::NewOutbound(Context::Background(), nullptr, std::make_shared<QuietLogger>(), "bench", options);
  if (!outbound) std::fprintf(stderr, "outbound: %s\n", outbound.error().Text().c_str());
  return outbound ? *outbound : nullptr;
}

// Listens on `port`, a free one when 0.
std::shared_ptr<adapter::Inbound> NewInbound(const std::string& method, const std::string& password, uint16_t& port) {
  option::ShadowsocksInboundOptions options;
  options.listen = option::AddressValue{boost::asio::ip::make_address("127.0.0.1")};
  if (port == 0) port = FreePort();
  options.listen_port = port;
  options.network = option::NetworkList{"tcp"};
  options.method = method;
  options.password = password;
  auto inbound = shadowsocks::NewInbound(Context::Background(), std::make_shared<DirectRouter>(),
                                         std::make_shared<QuietLogger>(), "bench", options);
  if (!inbound || (*inbound)->Start(adapter::StartStage::kStart)) {
    std::fprintf(stderr, "inbound: %s\n", inbound ? "start failed" : inbound.error().Text().c_str());
    return nullptr;
  }
  return *inbound;
}

// Our inbound in a process of its own, as the peers' servers run: the
// same program started as `ss_bench serve METHOD PASSWORD PORT` (through
// core_benches, which runs the benchmark its first argument names), which
// serves until it is stopped.
pid_t StartOurServer(const std::string& method, const std::string& password, uint16_t& port) {
  port = FreePort();
  pid_t pid = Spawn({"/proc/self/exe", "ss_bench", "serve", method, password, std::to_string(port)});
  if (pid > 0 && !WaitListening(port)) {
    Stop(pid);
    return -1;
  }
  return pid;
}

int Serve(const std::string& method, const std::string& password, uint16_t port) {
  auto inbound = NewInbound(method, password, port);
  if (!inbound) return 1;
  // Stopped by SIGTERM: nothing of the process outlives it.
  signal(SIGTERM, [](int) { _exit(0); });
  for (;;) pause();
}

// v2ray's Shadowsocks server and a v2ray client forwarding its port
// through it to `target`.
struct V2RayPair {
  pid_t server = -1, client = -1;
  uint16_t port = 0;
  V2RayPair(const std::string& method, uint16_t target) {
    uint16_t server_port = FreePort();
    port = FreePort();
    std::string tag = "/tmp/ss-bench-" + std::to_string(getpid());
    std::ofstream(tag + "-server.json") << R"({"inbounds": [{"listen": "127.0.0.1", "port": )" << server_port
                                        << R"(, "protocol": "shadowsocks", "settings": {"method": ")" << method
                                        << R"(", "password": ")" << kPassword
                                        << R"("}}], "outbounds": [{"protocol": "freedom"}]})";
    std::ofstream(tag + "-client.json")
        << R"({"inbounds": [{"listen": "127.0.0.1", "port": )" << port
        << R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" << target
        << R"(, "network": "tcp"}}], "outbounds": [{"protocol": "shadowsocks", )"
        << R"("settings": {"servers": [{"address": "127.0.0.1", "port": )" << server_port << R"(, "method": ")"
        << method << R"(", "password": ")" << kPassword << R"("}]}}]})";
    server = Spawn({"v2ray", "-config", tag + "-server.json"}, true);
    client = Spawn({"v2ray", "-config", tag + "-client.json"}, true);
    if (server <= 0 || client <= 0 || !WaitListening(server_port) || !WaitListening(port)) port = 0;
    unlink((tag + "-server.json").c_str());
    unlink((tag + "-client.json").c_str());
  }
  ~V2RayPair() {
    Stop(client);
    Stop(server);
  }
};

// KiB per idle connection through each tunnel, both ends.
void PrintIdleMemory(int count) {
  const char* method = "aes-128-gcm";
  Peer hold_ours(true), hold_libev(true), hold_v2ray(true);
  uint16_t in_port = 0;
  auto inbound = NewInbound(method, kPassword, in_port);
  auto outbound = inbound ? NewOutbound(method, kPassword, in_port) : nullptr;
  double ours = -1, libev = -1, v2ray = -1;
  if (outbound) {
    ClientRelay relay(outbound, hold_ours.port());
    malloc_trim(0);
    ours = IdleMemory(relay.port(), hold_ours, count, [] { return RssKiB(); });
  }
  if (inbound) (void)inbound->Close();
  {
    Tunnel theirs;
    theirs.server = StartServer(method, theirs.server_port);
    theirs.client_port = FreePort();
    theirs.client = Spawn({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(theirs.server_port), "-b", "127.0.0.1",
                           "-l", std::to_string(theirs.client_port), "-k", kPassword, "-m", method, "-L",
                           "127.0.0.1:" + std::to_string(hold_libev.port())});
    if (theirs.server > 0 && theirs.client > 0 && WaitListening(theirs.client_port))
      libev = IdleMemory(theirs.client_port, hold_libev, count,
                         [&] { return ProcessRssKiB(theirs.server) + ProcessRssKiB(theirs.client); });
  }
  {
    V2RayPair pair(method, hold_v2ray.port());
    if (pair.port)
      v2ray = IdleMemory(pair.port, hold_v2ray, count,
                         [&] { return ProcessRssKiB(pair.server) + ProcessRssKiB(pair.client); });
  }
  std::printf(
      "idle relayed connection, both ends, %s: ours %.1f KiB, ss-libev %.1f KiB, v2ray %.1f KiB (%d connections)\n",
      method, ours, libev, v2ray, count);
  if (ours > 0 && libev > 0 && v2ray > 0)
    std::printf("ratio ours / ss-libev: %.2f, ours / v2ray: %.2f (lower is better)\n", ours / libev, ours / v2ray);
}

// The runs of one tunnel: Gbit/s, and the CPU seconds its processes used
// per GB carried, which a busy machine disturbs less than the rate.
struct Runs {
  std::vector<double> rate, cpu;
};

// One iperf3 run through `port`, with the CPU time of `pids` when given.
void Measure(Runs& runs, uint16_t port, int seconds, const std::vector<pid_t>& pids = {}) {
  auto cpu = [&] {
    double sum = 0;
    for (pid_t pid : pids) sum += ProcessCpuSeconds(pid);
    return sum;
  };
  double before = cpu();
  double rate = port ? Iperf(port, seconds, false) : -1;
  runs.rate.push_back(rate);
  if (!pids.empty()) runs.cpu.push_back(rate > 0 ? (cpu() - before) / (rate * seconds / 8) : -1);
}

void Print(const std::string& what, const Runs& runs) {
  std::printf("%-52s %6.2f Gbit/s", what.c_str(), Median(runs.rate));
  if (!runs.cpu.empty()) std::printf("  %5.2f CPU s/GB", Median(runs.cpu));
  std::printf("   (runs: %s)\n", List(runs.rate).c_str());
}

}  // namespace

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 5 && std::string_view(argv[1]) == "serve")
    return Serve(argv[2], argv[3], static_cast<uint16_t>(std::atoi(argv[4])));
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int idle = argc > 3 ? std::atoi(argv[3]) : 1000;
  // Only the methods named, for profiling one of them; all when empty.
  const std::string only = argc > 4 ? "," + std::string(argv[4]) + "," : "";
  signal(SIGPIPE, SIG_IGN);
  uint16_t iperf_port = FreePort();
  pid_t iperf = Spawn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)});
  if (iperf <= 0 || !WaitListening(iperf_port)) {
    std::fprintf(stderr, "iperf3 did not start\n");
    Stop(iperf);
    return 1;
  }
  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::vector<double> direct;
  for (int r = 0; r < rounds; ++r) direct.push_back(Iperf(iperf_port, seconds, false));
  std::printf("%-40s %10.2f Gbit/s   (runs: %s)\n", "direct (iperf3)", Median(direct), List(direct).c_str());
  int status = 0;
  for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-128-gcm"}) {
    if (!only.empty() && only.find("," + std::string(method) + ",") == std::string::npos) continue;
    bool edition2022 = shadowsocks::Method::Is2022Name(method);
    std::string password = edition2022 ? kKey2022 : kPassword;
    // Both ends in this process, and the server in its own as the peers run.
    uint16_t in_port = 0, own_port = 0;
    auto inbound = NewInbound(method, password, in_port);
    auto to_ours = inbound ? NewOutbound(method, password, in_port) : nullptr;
    pid_t own_server = StartOurServer(method, password, own_port);
    auto to_own = own_server > 0 ? NewOutbound(method, password, own_port) : nullptr;
    if (!to_ours || !to_own) {
      Stop(own_server);
      status = 1;
      break;
    }
    ClientRelay ours_relay(to_ours, iperf_port);
    ClientRelay own_relay(to_own, iperf_port);
    const pid_t self = getpid();
    Runs ours, own, v2ray, ours_libev, libev;
    if (edition2022) {
      for (int r = 0; r < rounds; ++r) {
        Measure(ours, ours_relay.port(), seconds, {self});
        Measure(own, own_relay.port(), seconds, {self, own_server});
      }
      Print(std::string("ours -> ours, one process, ") + method, ours);
      Print(std::string("ours -> ours, two processes, ") + method, own);
      Stop(own_server);
      (void)inbound->Close();
      continue;
    }
    V2RayPair pair(method, iperf_port);
    if (!pair.port) std::fprintf(stderr, "v2ray did not start; its figures are missing\n");
    Tunnel theirs;
    uint16_t ss_port = 0;
    pid_t ss_server = StartServer(method, ss_port);
    theirs.server = StartServer(method, theirs.server_port);
    theirs.client_port = FreePort();
    theirs.client = Spawn({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(theirs.server_port), "-b", "127.0.0.1",
                           "-l", std::to_string(theirs.client_port), "-k", kPassword, "-m", method, "-L",
                           "127.0.0.1:" + std::to_string(iperf_port)});
    if (ss_server <= 0 || theirs.client <= 0 || !WaitListening(theirs.client_port))
      std::fprintf(stderr, "ss-server or ss-tunnel did not start\n");
    auto to_libev = NewOutbound(method, kPassword, ss_port);
    ClientRelay libev_relay(to_libev, iperf_port);
    for (int r = 0; r < rounds; ++r) {
      Measure(ours, ours_relay.port(), seconds, {self});
      Measure(own, own_relay.port(), seconds, {self, own_server});
      Measure(v2ray, pair.port, seconds, {pair.server, pair.client});
      Measure(ours_libev, libev_relay.port(), seconds);
      Measure(libev, theirs.client_port, seconds, {theirs.server, theirs.client});
    }
    Print(std::string("ours -> ours, one process, ") + method, ours);
    Print(std::string("ours -> ours, two processes, ") + method, own);
    Print(std::string("v2ray -> v2ray, ") + method, v2ray);
    Print(std::string("ours -> ss-server, ") + method, ours_libev);
    Print(std::string("ss-tunnel -> ss-server, ") + method, libev);
    std::printf(
        "ratio ours / v2ray, %s: %.2f two processes, %.2f one process (goal 2.00); ours / ss-libev (client side): "
        "%.2f\n",
        method, Median(own.rate) / Median(v2ray.rate), Median(ours.rate) / Median(v2ray.rate),
        Median(ours_libev.rate) / Median(libev.rate));
    std::printf("CPU per GB, v2ray / ours, %s: %.2f two processes, %.2f one process (higher is better)\n", method,
                Median(v2ray.cpu) / Median(own.cpu), Median(v2ray.cpu) / Median(ours.cpu));
    Stop(ss_server);
    Stop(own_server);
    (void)inbound->Close();
  }
  Stop(iperf);
  if (status == 0 && idle > 0) PrintIdleMemory(idle);
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return status;
}

}  // namespace ss_bench
