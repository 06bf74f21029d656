// Trojan benchmark, in one run beside its peers: one bulk iperf3 stream
// over Trojan+TLS through our outbound and our inbound (a local relay whose
// connections leave through the Trojan outbound, to our Trojan inbound,
// then direct), through v2ray-to-v2ray Trojan+TLS (a dokodemo-door client
// to a Trojan inbound), and direct; then new connections per second
// (connect, one byte there and back, close) from one client and from many
// concurrent ones, through our helper processes (a port forward leaving
// through the Trojan outbound, to a Trojan inbound), Debian trojan (forward
// client to server, with and without its TLS session reuse) and v2ray,
// with the CPU time per connection of each tunnel's client and server
// process; then new TLS connections to the server ends alone (our Trojan
// inbound, Debian trojan's server, and nginx terminating TLS and relaying
// to the same target), from one OpenSSL client for all, with the server's
// CPU per connection; then the resident memory per idle tunnelled
// connection (both ends of the tunnel). With "ws", "h2" or "grpc" as the last argument the
// tunnels run Trojan over that V2Ray transport over TLS instead (Debian
// trojan has none of them; v2ray 4.34 has no gRPC). With
// TROJAN_BENCH_BASELINE set to another build's corvane-helper, that build
// races in the same rounds.
//
//   trojan_bench [seconds per run] [concurrent clients] [idle connections] [rounds] [tls|ws|h2|grpc]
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
#include <filesystem>
#include <fstream>
#include <openssl/evp.h>
#include <thread>

#include "bench/bench_files.h"
#include "bench/client_relay.h"
#include "bench/conn_rate.h"
#include "bench/direct_outbound.h"
#include "bench/idle_memory.h"
#include "bench/peers.h"
#include "bench/tls_exchange.h"
#include "core/adapter/router.h"
#include "core/common/log/logger.h"
#include "core/common/network/buffer.h"
#include "core/common/network/splice.h"
#include "core/common/network/tcp_conn.h"
#include "core/protocol/trojan/inbound.h"
#include "core/protocol/trojan/outbound.h"
#include "core/route/conn.h"
#include "core/transport/tls/certificate_gen.h"

extern const char* const kHelperPath;  // helper_path.cc

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace trojan_bench {

namespace asio = boost::asio;
using namespace quorlane;
using namespace bench;
using asio::ip::tcp;

namespace {

const char* kPassword = "bench";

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

// What one tunnel gave at one number of clients: connections per second,
// and the CPU microseconds per connection of its client end, its server end
// and both.
struct RateFigures {
  std::vector<double> rate, client_us, server_us, both_us;
};

// One tunnel of the rate race: its client end forwards `port` through the
// tunnel to the echo target.
struct Tunnel {
  std::string name;
  pid_t client = -1, server = -1;
  uint16_t port = 0;
  uint16_t server_port = 0;  // the server end's TLS port
  bool owned = true;  // started for the race, stopped at its end
  RateFigures at[2];  // one client, then many
};

void MeasureTunnel(Tunnel& t, RateFigures& f, int clients, int seconds) {
  const CpuTimes c0 = ProcessCpu(t.client), s0 = ProcessCpu(t.server);
  const RateRun run = ConcurrentRate(clients, seconds, [&] { return ByteExchange(t.port); });
  const CpuTimes c1 = ProcessCpu(t.client), s1 = ProcessCpu(t.server);
  if (run.failed)
    std::fprintf(stderr, "%s, %d clients: %ld of %ld connections failed\n", t.name.c_str(), clients, run.failed,
                 run.done + run.failed);
  const bool ok = run.failed == 0 && run.done > 0;
  const double n = double(run.done);
  const double client_us = (c1.Total() - c0.Total()) / n, server_us = (s1.Total() - s0.Total()) / n;
  f.rate.push_back(ok ? run.per_second : -1);
  f.client_us.push_back(ok ? client_us : -1);
  f.server_us.push_back(ok ? server_us : -1);
  f.both_us.push_back(ok ? client_us + server_us : -1);
}

// corvane-helper at `helper` running `config` as a static core, with its
// files under `dir`; -1 unless `port` listens.
pid_t StartHelper(const std::string& helper, const std::string& dir, const std::string& name,
                  const nlohmann::json& config, uint16_t port) {
  const std::string path = dir + "/" + name + ".json";
  std::ofstream(path) << config.dump();
  setenv("CORVANE_PIPE_DIR", dir.c_str(), 1);
  pid_t pid = Spawn({helper, "run", "-static", "-config", path, "-work-dir", dir + "/" + name + "-work", "-socket",
                     "\\\\.\\pipe\\" + name},
                    true);
  if (pid > 0 && !WaitListening(port)) {
    Stop(pid);
    pid = -1;
  }
  return pid;
}

const nlohmann::json kHelperLog = {{"level", "error"}};

// Our Trojan+TLS server end: a Trojan inbound on `port` to the direct outbound.
nlohmann::json HelperServer(uint16_t port, const BenchCertificate& pem, const nlohmann::json& transport) {
  nlohmann::json in = {{"type", "trojan"},
                       {"tag", "trojan-in"},
                       {"listen", "127.0.0.1"},
                       {"listen_port", port},
                       {"users", nlohmann::json::array({{{"name", "bench"}, {"password", kPassword}}})},
                       {"tls", {{"enabled", true}, {"certificate_path", pem.cert_path}, {"key_path", pem.key_path}}}};
  if (!transport.is_null()) in["transport"] = transport;
  return {{"log", kHelperLog},
          {"inbounds", nlohmann::json::array({in})},
          {"outbounds", nlohmann::json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
}

// Our client end: a port forward on `port` to `target`, leaving through the
// Trojan outbound to `server`, which it verifies against the certificate.
nlohmann::json HelperClient(uint16_t port, uint16_t server, uint16_t target, const BenchCertificate& pem,
                            const nlohmann::json& transport) {
  nlohmann::json in = {{"type", "direct"},          {"tag", "forward"},
                       {"listen", "127.0.0.1"},     {"listen_port", port},
                       {"override_address", "127.0.0.1"}, {"override_port", target}};
  nlohmann::json out = {{"type", "trojan"},
                        {"tag", "trojan-out"},
                        {"server", "127.0.0.1"},
                        {"server_port", server},
                        {"password", kPassword},
                        {"tls", {{"enabled", true}, {"server_name", "bench.test"}, {"certificate_path", pem.cert_path}}}};
  if (!transport.is_null()) out["transport"] = transport;
  return {{"log", kHelperLog},
          {"inbounds", nlohmann::json::array({in})},
          {"outbounds", nlohmann::json::array({out})}};
}

// Debian trojan as the client (`run_type` "forward", from `port` to
// `target`) or the server end, with or without its TLS session reuse (on by
// default). The client verifies the server's certificate, as ours does.
nlohmann::json TrojanPeer(bool server_end, uint16_t port, uint16_t server, uint16_t target,
                          const BenchCertificate& pem, bool reuse) {
  nlohmann::json tcp = {{"no_delay", true}, {"keep_alive", true}, {"reuse_port", false}, {"fast_open", false}};
  nlohmann::json config = {{"local_addr", "127.0.0.1"},
                           {"local_port", port},
                           {"remote_addr", "127.0.0.1"},
                           {"password", nlohmann::json::array({kPassword})},
                           {"log_level", 5},  // off
                           {"tcp", tcp}};
  if (server_end) {
    config["run_type"] = "server";
    config["remote_port"] = target;  // where unauthenticated connections go
    config["ssl"] = {{"cert", pem.cert_path},       {"key", pem.key_path},      {"key_password", ""},
                     {"alpn", nlohmann::json::array({"http/1.1"})}, {"reuse_session", reuse},
                     {"session_ticket", false},     {"session_timeout", 600}};
  } else {
    config["run_type"] = "forward";
    config["remote_port"] = server;
    config["target_addr"] = "127.0.0.1";
    config["target_port"] = target;
    config["ssl"] = {{"verify", true},          {"verify_hostname", true},  {"cert", pem.cert_path},
                     {"sni", "bench.test"},     {"alpn", nlohmann::json::array({"http/1.1"})},
                     {"reuse_session", reuse},  {"session_ticket", false}};
  }
  return config;
}

pid_t StartTrojanPeer(const std::string& dir, const std::string& name, const nlohmann::json& config, uint16_t port) {
  const std::string path = dir + "/" + name + ".json";
  std::ofstream(path) << config.dump();
  pid_t pid = Spawn({"trojan", "-c", path}, true);
  if (pid > 0 && !WaitListening(port)) {
    Stop(pid);
    pid = -1;
  }
  return pid;
}

// nginx terminating TLS with its stream module and relaying each
// connection to `target`, with a worker per CPU; -1 without nginx. It is
// told to offer TLS 1.3, which the other servers speak: Debian's nginx
// offers only up to TLS 1.2 unless told, and a TLS 1.2 handshake has a
// cheaper key schedule.
pid_t StartNginxStream(const std::string& dir, uint16_t port, uint16_t target, const BenchCertificate& pem) {
  const char* module = "/usr/lib/nginx/modules/ngx_stream_module.so";
  if (access("/usr/sbin/nginx", X_OK) != 0 || access(module, R_OK) != 0) return -1;
  const std::string conf = dir + "/nginx-stream.conf";
  std::ofstream(conf) << "load_module " << module << ";\nworker_processes auto;\ndaemon off;\npid " << dir
                      << "/nginx.pid;\nerror_log " << dir << "/nginx.log crit;\nevents { worker_connections 4096; }\n"
                      << "stream {\n server {\n  listen 127.0.0.1:" << port << " ssl;\n  ssl_certificate "
                      << pem.cert_path << ";\n  ssl_certificate_key " << pem.key_path
                      << ";\n  ssl_protocols TLSv1.2 TLSv1.3;\n  proxy_pass 127.0.0.1:"
                      << target << ";\n }\n}\n";
  pid_t pid = Spawn({"/usr/sbin/nginx", "-p", dir, "-c", conf}, true);
  if (pid > 0 && !WaitListening(port)) {
    Stop(pid);
    pid = -1;
  }
  return pid;
}

// A Trojan request for a stream to 127.0.0.1:`target` with one byte of
// payload: what a Trojan server relays to the target, and what a plain
// TLS relay hands the target as it is (which answers its first byte).
std::string TrojanRequest(uint16_t target) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(kPassword, std::strlen(kPassword), digest, &len, EVP_sha224(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string request;
  for (unsigned i = 0; i < len; ++i) request += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  request += "\r\n";
  request += {'\x01', '\x01', '\x7f', '\x00', '\x00', '\x01', char(target >> 8), char(target & 0xff)};
  request += "\r\nx";
  return request;
}

// A server of the TLS-alone race: rate and its CPU per connection.
struct TlsServer {
  TlsServer(std::string n, pid_t p, uint16_t at, bool workers = false)
      : name(std::move(n)), pid(p), port(at), tree(workers) {}
  std::string name;
  pid_t pid = -1;
  uint16_t port = 0;
  bool tree = false;  // count its worker processes too
  std::vector<double> rate, cpu_us;
};

void MeasureTlsServer(TlsServer& s, const TlsExchangeClient& client, const std::string& request, int clients,
                      int seconds) {
  auto cpu = [&] { return s.tree ? ProcessTreeCpu(s.pid) : ProcessCpu(s.pid); };
  const CpuTimes c0 = cpu();
  const RateRun run =
      ConcurrentRate(clients, seconds, [&] { return client.Exchange(s.port, {request.data(), request.size()}); });
  const CpuTimes c1 = cpu();
  if (run.failed)
    std::fprintf(stderr, "%s: %ld of %ld TLS exchanges failed\n", s.name.c_str(), run.failed, run.done + run.failed);
  const bool ok = run.failed == 0 && run.done > 0;
  s.rate.push_back(ok ? run.per_second : -1);
  s.cpu_us.push_back(ok ? (c1.Total() - c0.Total()) / double(run.done) : -1);
}

void PrintTlsServers(const std::vector<TlsServer>& servers, int clients, int seconds, int rounds) {
  std::printf("new TLS connections to the server end alone (%d concurrent clients of one OpenSSL client: full "
              "handshake verifying the certificate, a Trojan request with one byte, one byte back, close_notify), "
              "%d s per run, %d rounds:\n",
              clients, seconds, rounds);
  for (const TlsServer& s : servers)
    std::printf("  %-34s %8.0f /s   server CPU per connection %6.0f us   [%s]\n", s.name.c_str(), Median(s.rate),
                Median(s.cpu_us), List(s.rate).c_str());
  for (size_t i = 1; i < servers.size(); ++i)
    std::printf("  ratio ours / %-22s rate %.2f x, CPU per connection %.2f x\n", (servers[i].name + ":").c_str(),
                Median(servers[0].rate) / Median(servers[i].rate), Median(servers[0].cpu_us) / Median(servers[i].cpu_us));
}

void PrintRates(const std::vector<Tunnel>& tunnels, int level, int clients) {
  std::printf(" %d client%s:\n", clients, clients == 1 ? "" : "s");
  for (const Tunnel& t : tunnels) {
    const RateFigures& f = t.at[level];
    std::printf("  %-30s %8.0f /s   CPU per connection: client %6.0f us, server %6.0f us, both %6.0f us   [%s]\n",
                t.name.c_str(), Median(f.rate), Median(f.client_us), Median(f.server_us), Median(f.both_us),
                List(f.rate).c_str());
  }
  const RateFigures& ours = tunnels[0].at[level];
  for (size_t i = 1; i < tunnels.size(); ++i) {
    const RateFigures& peer = tunnels[i].at[level];
    std::printf("  ratio ours / %-22s rate %.2f x, CPU per connection %.2f x\n", (tunnels[i].name + ":").c_str(),
                Median(ours.rate) / Median(peer.rate), Median(ours.both_us) / Median(peer.both_us));
  }
}

}  // namespace

int Main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  int idle = argc > 3 ? std::atoi(argv[3]) : 1000;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const std::string mode = argc > 5 ? argv[5] : "tls";
  const bool ws = mode != "tls";  // a transport under TLS
  option::V2RayTransportOptions transport;
  std::string network;  // v2ray's name of the transport
  nlohmann::json settings;
  nlohmann::json helper_transport;  // the same in our configuration's words
  if (mode == "ws") {
    transport.type = "ws";
    transport.websocket_options.path = "/ws";
    network = "ws", settings = {{"path", "/ws"}};
    helper_transport = {{"type", "ws"}, {"path", "/ws"}};
  } else if (mode == "h2") {
    transport.type = "http";
    transport.http_options.path = "/h2";
    network = "http", settings = {{"path", "/h2"}};
    helper_transport = {{"type", "http"}, {"path", "/h2"}};
  } else if (mode == "grpc") {
    transport.type = "grpc";
    transport.grpc_options.service_name = "bench";
    network = "grpc", settings = {{"serviceName", "bench"}};
    helper_transport = {{"type", "grpc"}, {"service_name", "bench"}};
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
  EchoTarget echo;
  ClientRelay ours_bulk(*outbound, iperf_port);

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

  // The tunnels of the rate race, our helper processes first.
  char dir_template[] = "/tmp/trojan-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template) ? dir_template : "";
  if (dir.empty()) {
    std::fprintf(stderr, "no run directory\n");
    return 1;
  }
  // The servers read the certificate from a directory of their own: ours
  // watches its directory for changes, and /tmp changes all the time on a
  // busy machine, which would count in its CPU per connection.
  const std::string tls_dir = dir + "/tls";
  std::error_code copy_error;
  std::filesystem::create_directory(tls_dir, copy_error);
  const BenchCertificate run_pem{pem->certificate, tls_dir + "/cert.pem", tls_dir + "/key.pem"};
  std::filesystem::copy_file(pem->cert_path, run_pem.cert_path, copy_error);
  if (!copy_error) std::filesystem::copy_file(pem->key_path, run_pem.key_path, copy_error);
  if (copy_error) std::fprintf(stderr, "certificate copy: %s\n", copy_error.message().c_str());
  std::vector<Tunnel> tunnels;
  auto helper_pair = [&](const std::string& name, const std::string& helper) {
    Tunnel t;
    t.name = name;
    const uint16_t server = FreePort();
    t.port = FreePort();
    t.server_port = server;
    t.server = StartHelper(helper, dir, name + "-server", HelperServer(server, run_pem, helper_transport), server);
    t.client = StartHelper(helper, dir, name + "-client", HelperClient(t.port, server, echo.port(), run_pem, helper_transport),
                           t.port);
    if (t.client <= 0 || t.server <= 0) {
      std::fprintf(stderr, "%s did not start (%s)\n", name.c_str(), helper.c_str());
      Stop(t.client);
      Stop(t.server);
      return;
    }
    tunnels.push_back(std::move(t));
  };
  helper_pair("ours", kHelperPath);
  if (tunnels.empty()) {
    Stop(iperf);
    Stop(v2c);
    Stop(v2s);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 1;
  }
  if (const char* baseline = getenv("TROJAN_BENCH_BASELINE")) helper_pair("baseline", baseline);
  // Debian trojan speaks Trojan over TLS alone.
  for (bool reuse : {true, false}) {
    if (ws) break;
    const std::string name = reuse ? "trojan" : "trojan, no session reuse";
    const std::string file = reuse ? "trojan" : "trojan-noreuse";
    Tunnel t;
    t.name = name;
    const uint16_t server = FreePort();
    t.port = FreePort();
    t.server_port = server;
    t.server = StartTrojanPeer(dir, file + "-server", TrojanPeer(true, server, 0, echo.port(), run_pem, reuse), server);
    t.client = StartTrojanPeer(dir, file + "-client", TrojanPeer(false, t.port, server, echo.port(), run_pem, reuse),
                               t.port);
    if (t.client <= 0 || t.server <= 0) {
      std::fprintf(stderr, "Debian trojan did not start; its figures are missing\n");
      Stop(t.client);
      Stop(t.server);
      continue;
    }
    tunnels.push_back(std::move(t));
  }
  if (v2c > 0 && v2s > 0) {
    Tunnel t;
    t.name = "v2ray";
    t.client = v2c, t.server = v2s, t.port = v2_echo, t.owned = false;
    tunnels.push_back(std::move(t));
  }

  std::printf("load average before: %s\n", LoadAverage().c_str());
  const int levels = clients > 1 ? 2 : 1;
  const int level_clients[2] = {1, clients};
  std::vector<double> direct, ours, v2ray;
  for (int r = 0; r < rounds; ++r) {
    direct.push_back(Iperf(iperf_port, seconds, false));
    ours.push_back(Iperf(ours_bulk.port(), seconds, false));
    v2ray.push_back(v2c > 0 ? Iperf(v2_bulk, seconds, false) : -1);
    for (int level = 0; level < levels; ++level)
      for (Tunnel& t : tunnels) MeasureTunnel(t, t.at[level], level_clients[level], seconds);
  }
  Print("direct (iperf3)", direct, "Gbit/s");
  const std::string tunnel = ws ? "Trojan+" + mode + "+TLS" : "Trojan+TLS";
  Print(("ours: " + tunnel + " out -> in").c_str(), ours, "Gbit/s");
  Print(("v2ray -> v2ray " + tunnel).c_str(), v2ray, "Gbit/s");
  std::printf("ratio ours / v2ray: %.2f (goal 2.00), ours / direct: %.2f\n", Median(ours) / Median(v2ray),
              Median(ours) / Median(direct));
  std::printf("new %s connections per second (connect, one byte each way, close), %d s per run, %d rounds; ours "
              "and the baseline are corvane-helper processes (port forward -> Trojan outbound; Trojan inbound -> "
              "direct)\n",
              tunnel.c_str(), seconds, rounds);
  std::printf("  (median rate; CPU time of the client and the server process per connection, medians; all rates)\n");
  for (int level = 0; level < levels; ++level) PrintRates(tunnels, level, level_clients[level]);

  // The TLS server ends alone, one client for all: our Trojan inbound
  // (TLS, then the request, then direct to the target), Debian trojan's
  // server and nginx relaying the TLS stream to the target.
  if (!ws) {
    std::vector<TlsServer> servers;
    for (const Tunnel& t : tunnels)
      if (t.name == "ours" || t.name == "baseline" || t.name == "trojan, no session reuse")
        servers.emplace_back(t.name == "trojan, no session reuse" ? "trojan server" : t.name, t.server, t.server_port);
    const uint16_t nginx_port = FreePort();
    const pid_t nginx = StartNginxStream(dir, nginx_port, echo.port(), run_pem);
    if (nginx > 0) {
      servers.emplace_back("nginx (stream, a worker per CPU)", nginx, nginx_port, true);
    } else {
      std::fprintf(stderr, "nginx or its stream module is missing; its figures are missing\n");
    }
    TlsExchangeClient tls_client(run_pem.cert_path, "bench.test");
    const std::string request = TrojanRequest(echo.port());
    if (tls_client.ok()) {
      for (int r = 0; r < rounds; ++r)
        for (TlsServer& s : servers) MeasureTlsServer(s, tls_client, request, clients, seconds);
      PrintTlsServers(servers, clients, seconds, rounds);
    }
    Stop(nginx);
  }
  for (Tunnel& t : tunnels)
    if (t.owned) {
      Stop(t.client);
      Stop(t.server);
    }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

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
