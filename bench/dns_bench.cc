// Queries per second a user's DNS set-up answers: a core with a direct UDP
// inbound whose queries are hijacked to its DNS router, answered from the
// router's cache and (with the cache off) from the upstream server, side
// by side with dnsmasq and dnsdist doing the same (caching, and forwarding
// with their caches off), all driven by dnsperf.
// Upstream is a dnsmasq that answers from its configuration. On a loaded
// machine queries per second swing from run to run, so the paths race in
// alternating rounds (best of each kept) and each path's CPU time per
// answered query (the whole process: ours is this one) is reported beside
// it, which load hardly moves. dnsperf runs two client threads (64
// queries in flight each), so that the client is not the bound of the
// servers' rates, with eight sockets each: a resolver sees many sources,
// and a server that reads a port on several threads (the kernel spreads
// sources over them) would otherwise see two sources land on one thread
// about every other run. Every operator new of this process is
// counted, so the figures include the allocations per query of our paths.
//
//   dns_bench [seconds] [cached|forwarded|all] [client threads] [sockets per thread]
// (one path alone, for profiling; 2 client threads with 8 sockets each
// unless given)
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "bench/alloc_count.h"
#include "bench/dns_peers.h"
#include "core/include/registry.h"
#include "core/kellu/kellu.h"
#include "core/option/options.h"
#include "core/route/sniffers.h"
#include <fmt/format.h>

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
int g_client_threads = 2;
int g_sockets_per_thread = 8;

template <typename CPU>
Run Measure(uint16_t port, const std::string& queries, int seconds, CPU cpu, bool count_allocations) {
  long completed = 0;
  const long before = g_allocations.load();
  const double cpu_before = cpu();
  Run run;
  run.qps = Dnsperf(port, queries, seconds, "udp", 64 * g_client_threads, &completed, g_client_threads,
                    g_sockets_per_thread * g_client_threads);
  if (completed) {
    run.cpu_us = (cpu() - cpu_before) * 1e6 / double(completed);
    if (count_allocations) run.allocations = double(g_allocations.load() - before) / double(completed);
  }
  return run;
}

// A port free for UDP and TCP alike: the peers listen on both, and on a
// busy machine a UDP port's TCP twin is often some connection's own.
uint16_t FreeUDPPort() {
  asio::io_context io;
  for (;;) {
    asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = s.local_endpoint().port();
    asio::ip::tcp::acceptor tcp(io);
    boost::system::error_code ec;
    tcp.open(asio::ip::tcp::v4(), ec);
    if (!ec) tcp.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
}

// A core built from a user's kind of configuration: a direct inbound on a
// UDP port whose datagrams are sniffed and hijacked to the DNS router, the
// DNS server a plain UDP one asking `upstream`.
struct CoreDNS {
  CoreDNS(uint16_t upstream, bool cache) {
    port = FreeUDPPort();
    route::RegisterSniffers();
    Context ctx = include::WithRegistries(Context::Background());
    auto doc = option::ReadConfigDocument(
        ctx, fmt::format(R"({{"log": {{"disabled": true}},
          "dns": {{"servers": [{{"type": "udp", "tag": "up", "server": "127.0.0.1", "server_port": {}}}],
                   "disable_cache": {}}},
          "inbounds": [{{"type": "direct", "tag": "dns-in", "network": "udp", "listen": "127.0.0.1",
                         "listen_port": {}}}],
          "outbounds": [{{"type": "direct", "tag": "direct"}}],
          "route": {{"rules": [{{"action": "sniff"}}, {{"protocol": "dns", "action": "hijack-dns"}}],
                     "final": "direct"}}}})",
                         upstream, cache ? "false" : "true", port));
    if (!doc) {
      std::fprintf(stderr, "core: %s\n", doc.error().Text().c_str());
      std::exit(1);
    }
    kellu::Options options;
    options.options = std::move(*doc);
    options.context = ctx;
    auto made = kellu::New(std::move(options));
    if (!made || (*made)->Start()) {
      std::fprintf(stderr, "core did not start\n");
      std::exit(1);
    }
    core = *made;
  }
  ~CoreDNS() { (void)core->Close(); }
  std::shared_ptr<kellu::Kellu> core;
  uint16_t port = 0;
};

void WriteDnsmasq(const std::filesystem::path& file, uint16_t port, uint16_t upstream, int cache_size) {
  std::ofstream(file) << "port=" << port
                      << "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\npid-file=\nserver=127.0.0.1#"
                      << upstream << "\ncache-size=" << cache_size << "\n";
}

void WriteDnsdist(const std::filesystem::path& file, uint16_t port, uint16_t upstream, bool cache) {
  std::ofstream out(file);
  // No security poll: its query would leave the machine.
  out << "setSecurityPollSuffix('')\nsetLocal('127.0.0.1:" << port << "')\nnewServer({address='127.0.0.1:" << upstream
      << "'})\n";
  if (cache) out << "getPool(''):setCache(newPacketCache(10000))\n";
}

}  // namespace

int Main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  if (argc > 3) g_client_threads = std::max(1, std::atoi(argv[3]));
  if (argc > 4) g_sockets_per_thread = std::max(1, std::atoi(argv[4]));
  const auto dir = std::filesystem::temp_directory_path() / ("dns-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const uint16_t upstream = FreeUDPPort(), cache = FreeUDPPort(), forward = FreeUDPPort();
  const uint16_t dist_cache = FreeUDPPort(), dist_forward = FreeUDPPort();
  std::ofstream(dir / "up.conf") << "port=" << upstream
                                 << "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\npid-file=\n"
                                    "address=/bench.test/192.0.2.1\nlocal-ttl=300\n";
  WriteDnsmasq(dir / "cache.conf", cache, upstream, 10000);
  WriteDnsmasq(dir / "forward.conf", forward, upstream, 0);
  WriteDnsdist(dir / "dist-cache.conf", dist_cache, upstream, true);
  WriteDnsdist(dir / "dist-forward.conf", dist_forward, upstream, false);
  std::ofstream(dir / "queries") << "bench.test A\n";
  pid_t up = Spawn({"dnsmasq", "-k", "-C", (dir / "up.conf").string()});
  pid_t cached = Spawn({"dnsmasq", "-k", "-C", (dir / "cache.conf").string()});
  pid_t forwarding = Spawn({"dnsmasq", "-k", "-C", (dir / "forward.conf").string()});
  auto dnsdist = [&](const char* conf) {
    return Spawn({"dnsdist", "--supervised", "--disable-syslog", "-C", (dir / conf).string()});
  };
  pid_t dist_cached = dnsdist("dist-cache.conf"), dist_forwarding = dnsdist("dist-forward.conf");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const std::string queries = (dir / "queries").string();
  auto peer_cpu = [](pid_t pid) { return [pid] { return ProcessCPUSeconds(pid); }; };
  auto ours_cpu = [] { return ProcessCPUSeconds(getpid()); };
  Run dnsmasq_cached, dnsdist_cached, ours_cached, dnsmasq_forward, dnsdist_forward, ours_forward, dnsmasq_direct;
  // Each path against the same loaded machine: alternating rounds, the
  // best of each kept.
  if (only != "forwarded") {
    CoreDNS core(upstream, true);
    for (int round = 0; round < 3; ++round) {
      dnsmasq_cached.Keep(Measure(cache, queries, seconds, peer_cpu(cached), false));
      dnsdist_cached.Keep(Measure(dist_cache, queries, seconds, peer_cpu(dist_cached), false));
      ours_cached.Keep(Measure(core.port, queries, seconds, ours_cpu, true));
    }
  }
  if (only != "cached") {
    CoreDNS core(upstream, false);
    for (int round = 0; round < 2; ++round) {
      dnsmasq_forward.Keep(Measure(forward, queries, seconds, peer_cpu(forwarding), false));
      dnsdist_forward.Keep(Measure(dist_forward, queries, seconds, peer_cpu(dist_forwarding), false));
      ours_forward.Keep(Measure(core.port, queries, seconds, ours_cpu, true));
    }
  }
  dnsmasq_direct = Measure(upstream, queries, seconds, peer_cpu(up), false);
  const std::string load = fmt::format("path ({} dnsperf threads, {} sockets, {} in flight)", g_client_threads,
                                       g_sockets_per_thread * g_client_threads, 64 * g_client_threads);
  std::printf("%-52s %10s %7s %12s %7s %13s\n", load.c_str(), "queries/s", "ratio",
              "CPU us/query", "ratio", "allocs/query");
  // Ratios against dnsmasq doing the same kind of work.
  auto row = [&](const char* name, const Run& run, const Run& against) {
    std::printf("%-52s %10.0f %7.2f %12.2f %7.2f", name, run.qps, against.qps > 0 ? run.qps / against.qps : 0,
                run.cpu_us, against.cpu_us > 0 ? run.cpu_us / against.cpu_us : 0);
    if (run.allocations >= 0) std::printf(" %13.2f", run.allocations);
    std::printf("\n");
  };
  row("dnsmasq, cached", dnsmasq_cached, dnsmasq_cached);
  row("dnsdist, cached", dnsdist_cached, dnsmasq_cached);
  row("core: direct UDP inbound, hijack, cached", ours_cached, dnsmasq_cached);
  row("dnsmasq, forwarding (cache off)", dnsmasq_forward, dnsmasq_forward);
  row("dnsdist, forwarding (cache off)", dnsdist_forward, dnsmasq_forward);
  row("core: direct UDP inbound, hijack, cache off", ours_forward, dnsmasq_forward);
  row("dnsmasq answering from its config", dnsmasq_direct, dnsmasq_cached);
  for (pid_t pid : {cached, forwarding, dist_cached, dist_forwarding, up}) Stop(pid);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace dns_bench
