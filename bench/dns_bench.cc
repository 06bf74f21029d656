// Queries per second through the DNS hijack path, answered from the
// router's cache and (with the cache off) from the upstream server, side
// by side with dnsmasq's own cache, all driven by dnsperf with one client
// thread. Upstream is a dnsmasq that answers from its configuration; the
// cache under test is a second dnsmasq forwarding to it. On a loaded
// machine queries per second swing from run to run, so the cached paths
// race in alternating rounds (best of each kept) and each path's CPU time
// per answered query is reported beside it, which load hardly moves. Every
// operator new of this process is counted, so the figures include the
// allocations per query of our paths.
//
//   dns_bench [seconds]
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "bench/alloc_count.h"
#include "core/common/network/udp_conn.h"
#include "bench/dns_peers.h"
#include "core/common/service/registry.h"
#include "core/dns/hijack.h"
#include "core/option/dns_servers.h"
#include "core/dns/router.h"
#include "core/dns/transport_manager.h"
#include "core/include/registry.h"
#include "core/log/factory.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace dns_bench {

namespace asio = boost::asio;
using namespace quorlane;
using dnsbench::Dnsperf;
using dnsbench::Spawn;
using dnsbench::Stop;

using bench::g_allocations;

namespace {

// CPU time (user and system) of a process, from /proc.
double ProcessCPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double ThreadCPUSeconds(std::thread& thread) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One path's figures: queries per second of dnsperf against it, its CPU
// time per answered query and (ours) this process's allocations per query.
struct Run {
  double qps = 0;
  double cpu_us = 0;
  double allocations = -1;  // not counted
  void Keep(const Run& other) {
    if (other.qps > qps) qps = other.qps;
    if (other.cpu_us > 0 && (cpu_us == 0 || other.cpu_us < cpu_us)) cpu_us = other.cpu_us;
    if (other.allocations >= 0 && (allocations < 0 || other.allocations < allocations))
      allocations = other.allocations;
  }
};
template <typename CPU>
Run Measure(uint16_t port, const std::string& queries, int seconds, CPU cpu, bool count_allocations) {
  long completed = 0;
  const long before = g_allocations.load();
  const double cpu_before = cpu();
  Run run;
  run.qps = Dnsperf(port, queries, seconds, "udp", 64, &completed);
  if (completed) {
    run.cpu_us = (cpu() - cpu_before) * 1e6 / double(completed);
    if (count_allocations) run.allocations = double(g_allocations.load() - before) / double(completed);
  }
  return run;
}

uint16_t FreeUDPPort() {
  asio::io_context io;
  asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

// dnsperf's "Queries per second" against 127.0.0.1:port.
// A core-side DNS hijack on a UDP port, answered by a router whose
// default server asks `upstream`.
struct HijackServer {
  HijackServer(uint16_t upstream, bool cache) {
    ctx = service::ContextWithRegistry(Context());
    auto logger = log::NewNOPFactory()->NewLogger("dns");
    manager = std::make_shared<dns::TransportManager>(logger, include::DNSTransportRegistry(), nullptr, "");
    service::Register<adapter::DNSTransportManager>(ctx, manager);
    auto options = option::MakeOptions<option::RemoteDNSServerOptions>();
    options->As<option::RemoteDNSServerOptions>()->server = "127.0.0.1";
    options->As<option::RemoteDNSServerOptions>()->server_port = upstream;
    manager->Create(ctx, logger, "up", "udp", options);
    for (auto stage : adapter::kAllStages) manager->Start(stage);
    option::DNSOptions dns;
    dns.disable_cache = !cache;
    router = std::make_shared<dns::Router>(ctx, logger, dns);
    router->Start(adapter::StartStage::kStart);
    asio::ip::udp::socket socket(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = socket.local_endpoint().port();
    conn = std::make_shared<network::UdpPacketConn>(std::move(socket));
    asio::co_spawn(io, dns::HijackDNSPacket(Context(), router, conn, {}, {}, nullptr), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~HijackServer() {
    asio::post(io, [this] { conn->Close(); });
    manager->Close();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  Context ctx;
  std::shared_ptr<dns::TransportManager> manager;
  std::shared_ptr<dns::Router> router;
  std::shared_ptr<network::UdpPacketConn> conn;
  uint16_t port = 0;
  std::thread thread;
};

}  // namespace

int Main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto dir = std::filesystem::temp_directory_path() / ("dns-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const uint16_t upstream = FreeUDPPort(), cache = FreeUDPPort();
  std::ofstream(dir / "up.conf") << "port=" << upstream
                                 << "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\npid-file=\n"
                                    "address=/bench.test/192.0.2.1\nlocal-ttl=300\n";
  std::ofstream(dir / "cache.conf") << "port=" << cache
                                    << "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\npid-file=\n"
                                       "server=127.0.0.1#"
                                    << upstream << "\ncache-size=10000\n";
  std::ofstream(dir / "queries") << "bench.test A\n";
  pid_t up = Spawn({"dnsmasq", "-k", "-C", (dir / "up.conf").string()});
  pid_t cached = Spawn({"dnsmasq", "-k", "-C", (dir / "cache.conf").string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string queries = (dir / "queries").string();
  auto dnsmasq_cpu = [](pid_t pid) { return [pid] { return ProcessCPUSeconds(pid); }; };
  Run dnsmasq_cached, ours_cached, ours_uncached, dnsmasq_direct;
  {
    HijackServer hijack(upstream, true);
    auto ours_cpu = [&hijack] { return ThreadCPUSeconds(hijack.thread); };
    for (int round = 0; round < 3; ++round) {
      dnsmasq_cached.Keep(Measure(cache, queries, seconds, dnsmasq_cpu(cached), false));
      ours_cached.Keep(Measure(hijack.port, queries, seconds, ours_cpu, true));
    }
  }
  {
    HijackServer hijack(upstream, false);
    ours_uncached = Measure(hijack.port, queries, seconds, [&hijack] { return ThreadCPUSeconds(hijack.thread); },
                            true);
  }
  dnsmasq_direct = Measure(upstream, queries, seconds, dnsmasq_cpu(up), false);
  std::printf("%-40s %10s %7s %12s %7s %13s\n", "path (one dnsperf thread, 64 in flight)", "queries/s", "ratio",
              "CPU us/query", "ratio", "allocs/query");
  auto row = [&](const char* name, const Run& run) {
    std::printf("%-40s %10.0f %7.2f %12.2f %7.2f", name, run.qps, run.qps / dnsmasq_cached.qps, run.cpu_us,
                dnsmasq_cached.cpu_us > 0 ? run.cpu_us / dnsmasq_cached.cpu_us : 0);
    if (run.allocations >= 0) std::printf(" %13.2f", run.allocations);
    std::printf("\n");
  };
  row("dnsmasq cache (forwarding)", dnsmasq_cached);
  row("hijack path, cached", ours_cached);
  row("hijack path, cache off (to dnsmasq)", ours_uncached);
  row("dnsmasq answering from its config", dnsmasq_direct);
  Stop(cached);
  Stop(up);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace dns_bench
