// Queries per second through the DNS hijack path, answered from the
// router's cache and (with the cache off) from the upstream server, side
// by side with dnsmasq's own cache, all driven by dnsperf with one client
// thread. Upstream is a dnsmasq that answers from its configuration; the
// cache under test is a second dnsmasq forwarding to it.
//
//   dns_bench [seconds]
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/common/network/udp_conn.h"
#include "bench/dns_peers.h"
#include "core/common/service/registry.h"
#include "core/dns/hijack.h"
#include "core/option/dns_servers.h"
#include "core/dns/router.h"
#include "core/dns/transport_manager.h"
#include "core/include/registry.h"
#include "core/log/factory.h"

namespace asio = boost::asio;
using namespace quorlane;
using dnsbench::Dnsperf;
using dnsbench::Spawn;
using dnsbench::Stop;

namespace {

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

int main(int argc, char** argv) {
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
  double dnsmasq_cached = Dnsperf(cache, queries, seconds);
  std::printf("dnsmasq cache (forwarding): %.0f queries/s\n", dnsmasq_cached);
  std::fflush(stdout);
  double ours_cached, ours_uncached;
  {
    HijackServer hijack(upstream, true);
    ours_cached = Dnsperf(hijack.port, queries, seconds);
    std::printf("hijack path, cached: %.0f queries/s (%.2f x dnsmasq)\n", ours_cached, ours_cached / dnsmasq_cached);
    std::fflush(stdout);
  }
  {
    HijackServer hijack(upstream, false);
    ours_uncached = Dnsperf(hijack.port, queries, seconds);
  }
  double dnsmasq_direct = Dnsperf(upstream, queries, seconds);
  std::printf("%-44s %12s %8s\n", "path (one dnsperf thread, 64 in flight)", "queries/s", "ratio");
  std::printf("%-44s %12.0f %8s\n", "dnsmasq cache (forwarding)", dnsmasq_cached, "1.00");
  std::printf("%-44s %12.0f %8.2f\n", "hijack path, cached", ours_cached, ours_cached / dnsmasq_cached);
  std::printf("%-44s %12.0f %8.2f\n", "hijack path, cache off (to dnsmasq)", ours_uncached,
              ours_uncached / dnsmasq_cached);
  std::printf("%-44s %12.0f %8.2f\n", "dnsmasq answering from its config", dnsmasq_direct,
              dnsmasq_direct / dnsmasq_cached);
  Stop(cached);
  Stop(up);
  std::filesystem::remove_all(dir);
  return 0;
}
