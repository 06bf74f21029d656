// Hysteria2 benchmark, in one run: one bulk iperf3 stream through our
// Hysteria2 outbound and inbound (plain and with Salamander) and through
// our TUIC outbound and inbound, beside one through our Trojan+TLS
// outbound and inbound and direct, on the same machine.
//
//   hysteria2_bench [seconds per run] [rounds]
#include <signal.h>

#include <fstream>

#include "bench/bench_files.h"
#include "bench/client_relay.h"
#include "bench/direct_outbound.h"
#include "bench/peers.h"
#include "core/protocol/hysteria2/inbound.h"
#include "core/protocol/hysteria2/outbound.h"
#include "core/protocol/trojan/inbound.h"
#include "core/protocol/trojan/outbound.h"
#include "core/protocol/tuic/inbound.h"
#include "core/protocol/tuic/outbound.h"
#include "core/transport/tls/certificate_gen.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace hysteria2_bench {

namespace asio = boost::asio;
using namespace quorlane;
using namespace bench;

namespace {

// Measures bulk throughput through four loopback tunnels and beside them a direct run. Three
// lambdas each build an inbound on a port of its own and an outbound that dials it, all with the
// same certificate, password and logger. The iperf3 server starts once the tunnels are up, and a
// ClientRelay per tunnel gives the iperf3 client a port that leads through that tunnel's outbound.
// Main then runs the rounds, prints runs and ratios, and shuts everything down.
const char* kPassword = "bench";

// The outbound knows its inbound only by address and port, so the pair is held together until Main
// closes both.
struct Tunnel {
  std::shared_ptr<adapter::Inbound> inbound;
  std::shared_ptr<adapter::Outbound> outbound;
};

}  // namespace

int Main(int argc, char** argv) {
  // With the defaults, 5 paths over 3 rounds of 5 s each make about 75 s of measuring.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Without this, a write to a socket whose peer has gone could kill the whole process; ignored,
  // it fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  auto pem = IssueBenchCertificate("hysteria2-bench");
  if (!pem) return 1;
  const std::string& cert_path = pem->cert_path;
  const std::string& key_path = pem->key_path;
  auto logger = std::make_shared<QuietLogger>();
  option::InboundTLSOptions in_tls;
  in_tls.enabled = true;
  in_tls.certificate_path = cert_path;
  in_tls.key_path = key_path;
  // The client side carries the certificate itself in its options, while the server side names the
  // files of certificate and key.
  option::OutboundTLSOptions out_tls;
  out_tls.enabled = true;
  out_tls.server_name = "bench.test";
  out_tls.certificate = {pem->certificate};

  auto hysteria2 = [&](bool obfs) -> Result<Tunnel> {
    option::Hysteria2InboundOptions in;
    in.listen = option::AddressValue{asio::ip::make_address("127.0.0.1")};
    in.listen_port = FreePort();
    in.users = {{"bench", kPassword}};
    in.tls = in_tls;
    option::Hysteria2OutboundOptions out;
    out.server = "127.0.0.1";
    out.server_port = in.listen_port;
    out.password = kPassword;
    out.tls = out_tls;
    // One value goes to both ends, because Salamander needs the same password on each side to undo
    // the other's scrambling. Without obfs both keep their default.
    if (obfs) in.obfs = out.obfs = option::Hysteria2Obfs{"salamander", "bench obfs"};
    Tunnel t;
    QL_ASSIGN_OR_RETURN(t.inbound,
                        hysteria2::NewInbound(Context::Background(), std::make_shared<DirectRouter>(), logger, "in", in));
    // An Error tests true when it holds a failure. The inbound is started before the outbound that
    // dials it is made.
    if (Error err = t.inbound->Start(adapter::StartStage::kStart)) return err;
    QL_ASSIGN_OR_RETURN(t.outbound, hysteria2::NewOutbound(Context::Background(), nullptr, logger, "out", out));
    return t;
  };
  auto tuic_tunnel = [&]() -> Result<Tunnel> {
    const char* uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    option::TUICInboundOptions in;
    in.listen = option::AddressValue{asio::ip::make_address("127.0.0.1")};
    in.listen_port = FreePort();
    in.users = {{"bench", uuid, kPassword}};
    // Each QUIC endpoint controls the congestion of what it sends itself, so BBR is set here and
    // again on the outbound.
    in.congestion_control = "bbr";
    in.tls = in_tls;
    option::TUICOutboundOptions out;
    out.server = "127.0.0.1";
    out.server_port = in.listen_port;
    out.uuid = uuid;
    out.password = kPassword;
    out.congestion_control = "bbr";
    out.tls = out_tls;
    Tunnel t;
    QL_ASSIGN_OR_RETURN(t.inbound,
                        tuic::NewInbound(Context::Background(), std::make_shared<DirectRouter>(), logger, "in", in));
    if (Error err = t.inbound->Start(adapter::StartStage::kStart)) return err;
    QL_ASSIGN_OR_RETURN(t.outbound, tuic::NewOutbound(Context::Background(), nullptr, logger, "out", out));
    return t;
  };
  auto trojan = [&]() -> Result<Tunnel> {
    option::TrojanInboundOptions in;
    in.listen = option::AddressValue{asio::ip::make_address("127.0.0.1")};
    in.listen_port = FreePort();
    in.users = {{"bench", kPassword}};
    in.tls = in_tls;
    option::TrojanOutboundOptions out;
    out.server = "127.0.0.1";
    out.server_port = in.listen_port;
    out.password = kPassword;
    out.tls = out_tls;
    Tunnel t;
    QL_ASSIGN_OR_RETURN(t.inbound,
                        trojan::NewInbound(Context::Background(), std::make_shared<DirectRouter>(), logger, "in", in));
    if (Error err = t.inbound->Start(adapter::StartStage::kStart)) return err;
    QL_ASSIGN_OR_RETURN(t.outbound, trojan::NewOutbound(Context::Background(), nullptr, logger, "out", out));
    return t;
  };
  auto plain = hysteria2(false);
  auto obfuscated = hysteria2(true);
  auto tuic_bbr = tuic_tunnel();
  auto tls_tunnel = trojan();
  // The list holds pointers, so the loop looks at the tunnels themselves and copies none; the
  // first one that failed ends the program.
  for (auto* t : {&plain, &obfuscated, &tuic_bbr, &tls_tunnel})
    if (!*t) {
      std::fprintf(stderr, "tunnel: %s\n", t->error().Text().c_str());
      return 1;
    }

  uint16_t iperf_port = FreePort();
  pid_t iperf = Spawn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)});
  if (iperf <= 0 || !WaitListening(iperf_port)) {
    std::fprintf(stderr, "iperf3 did not start\n");
    return 1;
  }
  ClientRelay via_plain(plain->outbound, iperf_port);
  ClientRelay via_obfs(obfuscated->outbound, iperf_port);
  ClientRelay via_tuic(tuic_bbr->outbound, iperf_port);
  ClientRelay via_trojan(tls_tunnel->outbound, iperf_port);

  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::vector<double> direct, hy2, hy2_obfs, tuic_runs, trojan_tls;
  // Every round visits all five paths in turn, so a slow change in the machine's load touches each
  // of them rather than one path's whole series.
  for (int r = 0; r < rounds; ++r) {
    direct.push_back(Iperf(iperf_port, seconds, false));
    hy2.push_back(Iperf(via_plain.port(), seconds, false));
    hy2_obfs.push_back(Iperf(via_obfs.port(), seconds, false));
    tuic_runs.push_back(Iperf(via_tuic.port(), seconds, false));
    trojan_tls.push_back(Iperf(via_trojan.port(), seconds, false));
  }
  PrintRuns("direct (iperf3)", direct);
  PrintRuns("ours: Hysteria2 out -> in", hy2);
  PrintRuns("ours: Hysteria2+Salamander out -> in", hy2_obfs);
  PrintRuns("ours: TUIC (BBR) out -> in", tuic_runs);
  PrintRuns("ours: Trojan+TLS out -> in", trojan_tls);
  // The medians share one unit, which cancels out: 3000 against 6000 prints 0.50, half the speed
  // of Trojan+TLS.
  std::printf("ratio Hysteria2 / Trojan+TLS: %.2f, with Salamander: %.2f\n", Median(hy2) / Median(trojan_tls),
              Median(hy2_obfs) / Median(trojan_tls));
  std::printf("ratio TUIC / Trojan+TLS: %.2f\n", Median(tuic_runs) / Median(trojan_tls));
  std::printf("load average after: %s\n", LoadAverage().c_str());
  Stop(iperf);
  // The client end of each tunnel closes before its server end. Errors are dropped, since the
  // figures are already printed.
  for (auto* t : {&plain, &obfuscated, &tuic_bbr, &tls_tunnel}) {
    (void)(*t)->outbound->Close();
    (void)(*t)->inbound->Close();
  }
  pem->Remove();
  return 0;
}

}  // namespace hysteria2_bench
