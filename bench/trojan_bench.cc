// Trojan benchmark, in one run beside its peers: one bulk iperf3 stream
// over Trojan+TLS through our outbound and our inbound (a local relay whose
// connections leave through the Trojan outbound, to our Trojan inbound,
// then direct), through v2ray-to-v2ray Trojan+TLS (a dokodemo-door client
// to a Trojan inbound), and direct; then new connections per second
// through each tunnel (connect, one byte there and back, close) and the
// resident memory per idle tunnelled connection (both ends of the tunnel).
// With "ws", "h2" or "grpc" as the last argument both tunnels run Trojan
// over that V2Ray transport over TLS instead.
//
//   trojan_bench [seconds per run] [connections for the rate] [idle connections] [rounds] [tls|ws|h2|grpc]
#include <malloc.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "bench/bench_files.h"
#include "bench/client_relay.h"
#include "bench/direct_outbound.h"
#include "bench/idle_memory.h"
#include "bench/peers.h"
#include "core/adapter/router.h"
#include "core/common/log/logger.h"
#include "core/common/network/buffer.h"
#include "core/common/network/splice.h"
#include "core/common/network/tcp_conn.h"
#include "core/protocol/trojan/inbound.h"
#include "core/protocol/trojan/outbound.h"
#include "core/route/conn.h"
#include "core/transport/tls/certificate_gen.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace trojan_bench {

namespace asio = boost::asio;
using namespace quorlane;
using namespace bench;
using asio::ip::tcp;

namespace {

const char* kPassword = "bench";

// Connections per second through `port`: connect, one byte each way, close.
double Rate(uint16_t port, int count) {
  auto start = std::chrono::steady_clock::now();
  int done = 0;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port);
    if (fd < 0) continue;
    char b = 'x';
    if (write(fd, &b, 1) == 1 && read(fd, &b, 1) == 1) ++done;
    close(fd);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return done == count ? count / s : -1;
}

pid_t StartV2Ray(const nlohmann::json& config, const std::string& name, std::vector<uint16_t> ports) {
  return StartV2RayOn("trojan-bench", config, name, ports);
}

nlohmann::json Dokodemo(uint16_t port, uint16_t target) {
  return {{"listen", "127.0.0.1"},
          {"port", port},
          {"protocol", "dokodemo-door"},
          {"settings", {{"address", "127.0.0.1"}, {"port", target}, {"network", "tcp"}}}};
}

void Print(const char* what, const std::vector<double>& runs, const char* unit) {
  std::printf("%-34s %10.2f %s   (runs: %s)\n", what, Median(runs), unit, List(runs).c_str());
}

}  // namespace

int Main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int rate_count = argc > 2 ? std::atoi(argv[2]) : 2000;
  int idle = argc > 3 ? std::atoi(argv[3]) : 1000;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const std::string mode = argc > 5 ? argv[5] : "tls";
  const bool ws = mode != "tls";  // a transport under TLS
  option::V2RayTransportOptions transport;
  std::string network;  // v2ray's name of the transport
  nlohmann::json settings;
  if (mode == "ws") {
    transport.type = "ws";
    transport.websocket_options.path = "/ws";
    network = "ws", settings = {{"path", "/ws"}};
  } else if (mode == "h2") {
    transport.type = "http";
    transport.http_options.path = "/h2";
    network = "http", settings = {{"path", "/h2"}};
  } else if (mode == "grpc") {
    transport.type = "grpc";
    transport.grpc_options.service_name = "bench";
    network = "grpc", settings = {{"serviceName", "bench"}};
  } else if (mode != "tls") {
    std::fprintf(stderr, "unknown mode: %s (tls, ws, h2 or grpc)\n", mode.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  auto pem = IssueBenchCertificate("trojan-bench");
  if (!pem) return 1;
  const std::string& cert_path = pem->cert_path;
  const std::string& key_path = pem->key_path;

  // Our gateway and our client side.
  auto logger = std::make_shared<QuietLogger>();
  option::TrojanInboundOptions in;
  in.listen = option::AddressValue{asio::ip::make_address("127.0.0.1")};
  uint16_t gateway_port = FreePort();
  in.listen_port = gateway_port;
  in.users = {{"bench", kPassword}};
  option::InboundTLSOptions in_tls;
  in_tls.enabled = true;
  in_tls.certificate_path = cert_path;
  in_tls.key_path = key_path;
  in.tls = in_tls;
  if (ws) in.transport = transport;
  auto inbound = trojan::NewInbound(Context::Background(), std::make_shared<DirectRouter>(), logger, "in", in);
  if (!inbound || (*inbound)->Start(adapter::StartStage::kStart)) {
    std::fprintf(stderr, "inbound: %s\n", inbound ? "start failed" : inbound.error().Text().c_str());
    return 1;
  }
  option::TrojanOutboundOptions out;
  out.server = "127.0.0.1";
  out.server_port = gateway_port;
  out.password = kPassword;
  option::OutboundTLSOptions out_tls;
  out_tls.enabled = true;
  out_tls.server_name = "bench.test";
  out_tls.certificate = {pem->certificate};
  out.tls = out_tls;
  if (ws) out.transport = transport;
  auto outbound = trojan::NewOutbound(Context::Background(), nullptr, logger, "out", out);
  if (!outbound) {
    std::fprintf(stderr, "outbound: %s\n", outbound.error().Text().c_str());
    return 1;
  }

  uint16_t iperf_port = FreePort();
  pid_t iperf = Spawn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)});
  if (iperf <= 0 || !WaitListening(iperf_port)) {
    std::fprintf(stderr, "iperf3 did not start\n");
    return 1;
  }
  Peer echo(false);
  ClientRelay ours_bulk(*outbound, iperf_port);
  ClientRelay ours_echo(*outbound, echo.port());

  // v2ray to v2ray: a Trojan inbound over TLS, and a client with one
  // dokodemo-door port per target.
  uint16_t v2_server = FreePort(), v2_bulk = FreePort(), v2_echo = FreePort();
  nlohmann::json server = nlohmann::json::parse(R"({"log": {"loglevel": "none"},
      "inbounds": [{"listen": "127.0.0.1", "protocol": "trojan", "settings": {"clients": [{}]},
                    "streamSettings": {"security": "tls", "tlsSettings": {"certificates": [{}]}}}],
      "outbounds": [{"protocol": "freedom"}]})");
  server["inbounds"][0]["port"] = v2_server;
  server["inbounds"][0]["settings"]["clients"][0]["password"] = kPassword;
  server["inbounds"][0]["streamSettings"]["tlsSettings"]["certificates"][0] = {{"certificateFile", cert_path},
                                                                               {"keyFile", key_path}};
  nlohmann::json client = nlohmann::json::parse(R"({"log": {"loglevel": "none"},
      "outbounds": [{"protocol": "trojan", "settings": {"servers": [{"address": "127.0.0.1"}]},
                     "streamSettings": {"security": "tls",
                                        "tlsSettings": {"serverName": "bench.test", "allowInsecure": true}}}]})");
  if (ws) {
    server["inbounds"][0]["streamSettings"]["network"] = network;
    server["inbounds"][0]["streamSettings"][network + "Settings"] = settings;
    client["outbounds"][0]["streamSettings"]["network"] = network;
    client["outbounds"][0]["streamSettings"][network + "Settings"] = settings;
  }
  client["inbounds"] = {Dokodemo(v2_bulk, iperf_port), Dokodemo(v2_echo, echo.port())};
  client["outbounds"][0]["settings"]["servers"][0]["port"] = v2_server;
  client["outbounds"][0]["settings"]["servers"][0]["password"] = kPassword;
  // Debian's v2ray (4.34) has no gRPC transport: that mode races ours alone.
  pid_t v2s = -1, v2c = -1;
  if (mode != "grpc") {
    v2s = StartV2Ray(server, "v2ray-server.json", {v2_server});
    v2c = StartV2Ray(client, "v2ray-client.json", {v2_bulk, v2_echo});
    if (v2s <= 0 || v2c <= 0) std::fprintf(stderr, "v2ray did not start; its figures are missing\n");
  } else {
    std::printf("v2ray 4.34 has no gRPC transport: its figures are missing\n");
  }

  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::vector<double> direct, ours, v2ray, ours_rate, v2ray_rate;
  for (int r = 0; r < rounds; ++r) {
    direct.push_back(Iperf(iperf_port, seconds, false));
    ours.push_back(Iperf(ours_bulk.port(), seconds, false));
    v2ray.push_back(v2c > 0 ? Iperf(v2_bulk, seconds, false) : -1);
    ours_rate.push_back(Rate(ours_echo.port(), rate_count));
    v2ray_rate.push_back(v2c > 0 ? Rate(v2_echo, rate_count) : -1);
  }
  Print("direct (iperf3)", direct, "Gbit/s");
  const std::string tunnel = ws ? "Trojan+" + mode + "+TLS" : "Trojan+TLS";
  Print(("ours: " + tunnel + " out -> in").c_str(), ours, "Gbit/s");
  Print(("v2ray -> v2ray " + tunnel).c_str(), v2ray, "Gbit/s");
  std::printf("ratio ours / v2ray: %.2f (goal 2.00), ours / direct: %.2f\n", Median(ours) / Median(v2ray),
              Median(ours) / Median(direct));
  Print("ours: new connections", ours_rate, "conn/s");
  Print("v2ray: new connections", v2ray_rate, "conn/s");
  std::printf("ratio ours / v2ray: %.2f\n", Median(ours_rate) / Median(v2ray_rate));

  if (idle > 0) {
    Stop(iperf);
    iperf = -1;
    Peer hold_ours(true), hold_v2ray(true);
    ClientRelay ours_idle(*outbound, hold_ours.port());
    malloc_trim(0);
    double ours_kib = IdleMemory(ours_idle.port(), hold_ours, idle, [] { return RssKiB(); });
    double v2ray_kib = -1;
    if (v2c > 0) {
      Stop(v2c);
      nlohmann::json idle_client = client;
      idle_client["inbounds"] = {Dokodemo(v2_bulk, hold_v2ray.port())};
      v2c = StartV2Ray(idle_client, "v2ray-idle.json", {v2_bulk});
      if (v2c > 0)
        v2ray_kib = IdleMemory(v2_bulk, hold_v2ray, idle, [&] { return ProcessRssKiB(v2s) + ProcessRssKiB(v2c); });
    }
    std::printf("idle tunnelled connection, both ends: ours %.1f KiB, v2ray %.1f KiB (%d connections)\n", ours_kib,
                v2ray_kib, idle);
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  Stop(iperf);
  Stop(v2c);
  Stop(v2s);
  (void)(*inbound)->Close();
  pem->Remove();
  return 0;
}

}  // namespace trojan_bench
