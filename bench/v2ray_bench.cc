// VMess and VLESS benchmark, in one run beside their peers: one bulk
// iperf3 stream through our outbound and our inbound (a local relay whose
// connections leave through the outbound, to our inbound, then direct) and
// through v2ray to v2ray (a dokodemo-door client to v2ray's inbound), for
// VMess with AES-128-GCM over TCP and for VLESS over TLS; and direct.
//
//   v2ray_bench [seconds per run] [rounds]
#include "bench/bench_files.h"
#include "bench/client_relay.h"
#include "bench/direct_outbound.h"
#include "bench/peers.h"
#include "core/adapter/router.h"
#include "core/protocol/vless/inbound.h"
#include "core/protocol/vless/outbound.h"
#include "core/protocol/vmess/inbound.h"
#include "core/protocol/vmess/outbound.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace v2ray_bench {

namespace asio = boost::asio;
using namespace quorlane;
using namespace bench;

namespace {

// Both ends of each tunnel, ours and v2ray's, in VMess and in VLESS, are given this same id; a
// server that did not list it would refuse the client.
const char* kUser = "5783a3e7-e373-51cd-8642-c83782b807c5";

// Prints the median, which one disturbed run hardly moves, and then all the runs, so the spread
// stays visible. A path that could not run is recorded as -1 and shows up here as -1.00.
void Print(const std::string& what, const std::vector<double>& runs, const char* unit) {
  std::printf("%-36s %10.2f %s   (runs: %s)\n", what.c_str(), Median(runs), unit, List(runs).c_str());
}

// Returns only the shared listen part. The callers assign it through a cast to that base, which
// replaces the whole base at once, so listen fields set before the assignment would be lost.
option::ListenOptions Loopback(uint16_t port) {
  option::ListenOptions listen;
  listen.listen = option::AddressValue{asio::ip::make_address("127.0.0.1")};
  listen.listen_port = port;
  return listen;
}

// v2ray's inbound of `protocol` on `server_port` with `stream`, and a
// dokodemo-door client on `bulk_port` towards `target` through it.
struct V2RayPair {
  // -1 means not started; the pair counts as usable only when both processes have a real pid.
  pid_t server = -1, client = -1;
  bool ok() const { return server > 0 && client > 0; }
  // The bench:: prefix is needed: inside this struct the plain name finds this member, which takes
  // no argument, and hides the free function.
  void Stop() {
    bench::Stop(client);
    bench::Stop(server);
  }
};

// Serves both protocols because v2ray describes a VMess and a VLESS outbound in the same shape, a
// "vnext" list of servers with their users. What differs, the user objects and the stream
// settings, is passed in for each end.
V2RayPair StartV2RayPair(const std::string& protocol, uint16_t server_port, uint16_t bulk_port, uint16_t target,
                         const nlohmann::json& server_user, const nlohmann::json& client_user,
                         const nlohmann::json& server_stream, const nlohmann::json& client_stream) {
  // Brace depth matters in these JSON literals: a list made up only of name and value pairs
  // becomes an object, so {{"protocol", "freedom"}} is one object, and one more pair of braces
  // around it makes the one-element array v2ray expects.
  nlohmann::json server = {{"log", {{"loglevel", "none"}}}, {"outbounds", {{{"protocol", "freedom"}}}}};
  nlohmann::json settings = {{"clients", {server_user}}};
  // v2ray wants this stated explicitly for a VLESS inbound; VMess has no such setting.
  if (protocol == "vless") settings["decryption"] = "none";
  server["inbounds"] = {{{"listen", "127.0.0.1"},
                         {"port", server_port},
                         {"protocol", protocol},
                         {"settings", settings},
                         {"streamSettings", server_stream}}};
  nlohmann::json client = {{"log", {{"loglevel", "none"}}}};
  // The fixed destination lets a plain iperf3 client use the tunnel: it connects to `bulk_port` as
  // if that were the iperf3 server.
  client["inbounds"] = {{{"listen", "127.0.0.1"},
                         {"port", bulk_port},
                         {"protocol", "dokodemo-door"},
                         {"settings", {{"address", "127.0.0.1"}, {"port", target}, {"network", "tcp"}}}}};
  client["outbounds"] = {
      {{"protocol", protocol},
       {"settings", {{"vnext", {{{"address", "127.0.0.1"}, {"port", server_port}, {"users", {client_user}}}}}}},
       {"streamSettings", client_stream}}};
  V2RayPair pair;
  // The file names carry the protocol, so the VMess and VLESS pairs do not overwrite each other's
  // configurations. The client is launched even if the server failed; the caller finds out through
  // ok().
  pair.server = StartV2RayOn("v2ray-bench", server, protocol + "-server.json", {server_port});
  pair.client = StartV2RayOn("v2ray-bench", client, protocol + "-client.json", {bulk_port});
  return pair;
}

// True only if the inbound was created and its Start gave no error. The creation error's text is
// read only when there is no inbound; a failed Start is reported without its cause.
bool Started(const Result<std::shared_ptr<adapter::Inbound>>& inbound, const char* what) {
  if (inbound && !(*inbound)->Start(adapter::StartStage::kStart)) return true;
  std::fprintf(stderr, "%s inbound: %s\n", what, inbound ? "start failed" : inbound.error().Text().c_str());
  return false;
}

}  // namespace

int Main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // The relays run in this process, and writing to a connection the other side has closed would
  // otherwise end the whole benchmark by signal instead of returning an error.
  signal(SIGPIPE, SIG_IGN);

  auto pem = IssueBenchCertificate("v2ray-bench");
  if (!pem) return 1;
  const std::string& cert_path = pem->cert_path;
  const std::string& key_path = pem->key_path;
  auto logger = std::make_shared<QuietLogger>();
  auto router = std::make_shared<DirectRouter>();

  // Our VMess gateway (AES-128-GCM, plain TCP) and client side.
  uint16_t vmess_port = FreePort();
  option::VMessInboundOptions vmess_in;
  static_cast<option::ListenOptions&>(vmess_in) = Loopback(vmess_port);
  vmess_in.users = {{"bench", kUser, 0}};
  auto vmess_inbound = vmess::NewInbound(Context::Background(), router, logger, "vmess-in", vmess_in);
  if (!Started(vmess_inbound, "vmess")) return 1;
  option::VMessOutboundOptions vmess_out;
  vmess_out.server = "127.0.0.1";
  vmess_out.server_port = vmess_port;
  vmess_out.uuid = kUser;
  // In VMess the client picks the body cipher, so it is set on the outbound and not on the
  // inbound. It must stay equal to the "security" of v2ray's client user below, or the two would
  // be compared on different ciphers.
  vmess_out.security = "aes-128-gcm";
  auto vmess_outbound = vmess::NewOutbound(Context::Background(), nullptr, logger, "vmess-out", vmess_out);
  if (!vmess_outbound) {
    std::fprintf(stderr, "vmess outbound: %s\n", vmess_outbound.error().Text().c_str());
    return 1;
  }

  // Our VLESS gateway over TLS and client side.
  uint16_t vless_port = FreePort();
  option::VLESSInboundOptions vless_in;
  static_cast<option::ListenOptions&>(vless_in) = Loopback(vless_port);
  vless_in.users = {{"bench", kUser, ""}};
  option::InboundTLSOptions in_tls;
  in_tls.enabled = true;
  in_tls.certificate_path = cert_path;
  in_tls.key_path = key_path;
  vless_in.tls = in_tls;
  auto vless_inbound = vless::NewInbound(Context::Background(), router, logger, "vless-in", vless_in);
  if (!Started(vless_inbound, "vless")) return 1;
  option::VLESSOutboundOptions vless_out;
  vless_out.server = "127.0.0.1";
  vless_out.server_port = vless_port;
  vless_out.uuid = kUser;
  option::OutboundTLSOptions out_tls;
  out_tls.enabled = true;
  out_tls.server_name = "bench.test";
  // The client gets the certificate itself to verify against, while the inbound above reads it
  // from its file; the server name has to match the one it was issued for.
  out_tls.certificate = {pem->certificate};
  vless_out.tls = out_tls;
  auto vless_outbound = vless::NewOutbound(Context::Background(), nullptr, logger, "vless-out", vless_out);
  if (!vless_outbound) {
    std::fprintf(stderr, "vless outbound: %s\n", vless_outbound.error().Text().c_str());
    return 1;
  }

  uint16_t iperf_port = FreePort();
  pid_t iperf = Spawn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)});
  // Every path measured below ends at this one server, so nothing can be measured without it and
  // the program gives up here, unlike for a missing v2ray.
  if (iperf <= 0 || !WaitListening(iperf_port)) {
    std::fprintf(stderr, "iperf3 did not start\n");
    return 1;
  }
  ClientRelay ours_vmess(*vmess_outbound, iperf_port);
  ClientRelay ours_vless(*vless_outbound, iperf_port);

  uint16_t v2_vmess_bulk = FreePort(), v2_vless_bulk = FreePort();
  // alterId 0 selects VMess's AEAD header format at both ends.
  V2RayPair v2_vmess = StartV2RayPair("vmess", FreePort(), v2_vmess_bulk, iperf_port, {{"id", kUser}, {"alterId", 0}},
                                      {{"id", kUser}, {"alterId", 0}, {"security", "aes-128-gcm"}},
                                      {{"network", "tcp"}}, {{"network", "tcp"}});
  // allowInsecure makes v2ray's client accept the certificate unverified, whereas ours verifies
  // it. That touches only the handshake at the start of a connection, not the bulk transfer.
  V2RayPair v2_vless = StartV2RayPair(
      "vless", FreePort(), v2_vless_bulk, iperf_port, {{"id", kUser}}, {{"id", kUser}, {"encryption", "none"}},
      {{"security", "tls"}, {"tlsSettings", {{"certificates", {{{"certificateFile", cert_path}, {"keyFile", key_path}}}}}}},
      {{"security", "tls"}, {"tlsSettings", {{"serverName", "bench.test"}, {"allowInsecure", true}}}});
  if (!v2_vmess.ok() || !v2_vless.ok()) std::fprintf(stderr, "v2ray did not start; its figures are missing\n");

  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::vector<double> direct, vmess_ours, vmess_v2ray, vless_ours, vless_v2ray;
  // Each round runs every path once, so a slow change in machine load falls on all of them alike.
  // The runs go one after another because an iperf3 server takes one test at a time. With the
  // defaults that is 3 rounds of five 5 s runs, at least 75 s.
  for (int r = 0; r < rounds; ++r) {
    direct.push_back(Iperf(iperf_port, seconds, false));
    vmess_ours.push_back(Iperf(ours_vmess.port(), seconds, false));
    // The -1 keeps one entry per round, and each pair is checked separately, so a failed VMess
    // pair does not cost the VLESS figures.
    vmess_v2ray.push_back(v2_vmess.ok() ? Iperf(v2_vmess_bulk, seconds, false) : -1);
    vless_ours.push_back(Iperf(ours_vless.port(), seconds, false));
    vless_v2ray.push_back(v2_vless.ok() ? Iperf(v2_vless_bulk, seconds, false) : -1);
  }
  Print("direct (iperf3)", direct, "Gbit/s");
  Print("ours: VMess aes-128-gcm out -> in", vmess_ours, "Gbit/s");
  Print("v2ray -> v2ray VMess aes-128-gcm", vmess_v2ray, "Gbit/s");
  Print("ours: VLESS+TLS out -> in", vless_ours, "Gbit/s");
  Print("v2ray -> v2ray VLESS+TLS", vless_v2ray, "Gbit/s");
  // Medians of 12 and 5 Gbit/s would print 2.40. If v2ray did not run, its median is -1 and the
  // ratio comes out negative, which marks it as meaningless.
  std::printf("ratio VMess ours / v2ray: %.2f (goal 2.00), ours / direct: %.2f\n",
              Median(vmess_ours) / Median(vmess_v2ray), Median(vmess_ours) / Median(direct));
  std::printf("ratio VLESS ours / v2ray: %.2f (goal 2.00), ours / direct: %.2f\n",
              Median(vless_ours) / Median(vless_v2ray), Median(vless_ours) / Median(direct));
  std::printf("load average after: %s\n", LoadAverage().c_str());
  Stop(iperf);
  v2_vmess.Stop();
  v2_vless.Stop();
  (void)(*vmess_inbound)->Close();
  (void)(*vless_inbound)->Close();
  // The certificate files go last, after the processes and inbounds that were given their paths
  // have been shut down.
  pem->Remove();
  return 0;
}

}  // namespace v2ray_bench
