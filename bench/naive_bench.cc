// Naive inbound benchmark, in one run: one bulk iperf3 stream through a
// padded CONNECT tunnel over HTTP/1.1+TLS into our naive inbound (the
// client here frames its first eight writes and reads, then goes plain),
// beside one through our Trojan+TLS outbound and inbound and direct, on
// the same machine.
//
//   naive_bench [seconds per run] [rounds]
#include <signal.h>

#include "bench/bench_files.h"
#include "bench/client_relay.h"
#include "bench/direct_outbound.h"
#include "bench/peers.h"
#include "core/common/network/socket_dial.h"
#include "core/option/base64_bytes.h"
#include "core/protocol/naive/inbound.h"
#include "core/protocol/naive/wire/padding.h"
#include "core/protocol/trojan/inbound.h"
#include "core/protocol/trojan/outbound.h"
#include "core/transport/tls/client.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace naive_bench {

namespace asio = boost::asio;
using namespace quorlane;
using namespace bench;

namespace {

// The same value goes into the naive user, the Trojan user, the Trojan outbound and the client's
// Basic credentials, so the logins agree as long as they all take it from here.
const char* kPassword = "bench";

// A naive client: TLS to the inbound, one CONNECT with "Padding" and the
// credentials, then the padded tunnel.
class NaiveDialer final : public network::Dialer {
 public:
  NaiveDialer(uint16_t server, tls::TLSClientConfigPtr tls) : server_(server), tls_(std::move(tls)) {}
  // TCP goes to the inbound's loopback port whatever `target` is; the target travels only inside
  // the CONNECT head. Each step that fails returns its own error, so the caller gets either a
  // tunnel that is ready for payload or the reason why there is none.
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string, network::Socksaddr target) override {
    auto tcp = co_await network::DialTcp(ctx, Loopback(server_));
    if (!tcp) co_return tcp.error();
    network::ConnPtr raw = std::move(*tcp);
    auto secured = co_await tls::ClientHandshake(ctx, raw, *tls_);
    if (!secured) co_return secured.error();
    network::ConnPtr conn = std::move(*secured);
    // The head is plain HTTP inside TLS and is not framed with padding. It is a local of the
    // coroutine because the write below only views its bytes and may suspend.
    const std::string head = "CONNECT " + target.String() + " HTTP/1.1\r\nHost: " + target.String() +
                             "\r\nPadding: bench\r\nProxy-Authorization: Basic " +
                             option::EncodeBase64(std::string("bench:") + kPassword) + "\r\n\r\n";
    if (Error err = co_await conn->Write(std::as_bytes(std::span(head)))) co_return err;
    // The answer is read a byte at a time, so nothing of the tunnel is taken.
    std::string answer;
    std::byte c[1];
    // The check runs after every byte, so the loop ends exactly on the last byte of the blank
    // line. A byte read beyond it would belong to the first padded frame and would be missing from
    // PaddingConn's count.
    while (!answer.ends_with("\r\n\r\n")) {
      auto n = co_await conn->Read(c);
      if (!n) co_return n.error();
      answer.push_back(static_cast<char>(c[0]));
      // Bounds the memory used when the peer never ends its head: the 4097th byte gives up.
      if (answer.size() > 4096) co_return Error::New("response head too long");
    }
    // The status line alone goes into the error. A '\r' is sure to be found, as the loop ended on
    // one "\r\n\r\n".
    if (!answer.starts_with("HTTP/1.1 200")) co_return Error::New("refused: " + answer.substr(0, answer.find('\r')));
    // The wrapper takes over the TLS connection only now, since its framing starts with the first
    // byte after the answer's head.
    co_return network::ConnPtr(std::make_shared<naive::PaddingConn>(std::move(conn)));
  }
  // The race carries TCP alone, so packet requests get an error.
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Error::New("no udp");
  }

 private:
  uint16_t server_;
  tls::TLSClientConfigPtr tls_;
};

}  // namespace

// With the defaults, three rounds of three paths at 5 seconds each take at least 45 seconds. Setup
// failures return 1; a failed iperf3 run does not stop the program but is listed as "failed" and
// left out of the median.
int Main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // A write to a connection the peer has closed then returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  auto pem = IssueBenchCertificate("naive-bench");
  if (!pem) return 1;
  auto logger = std::make_shared<QuietLogger>();
  option::InboundTLSOptions in_tls;
  in_tls.enabled = true;
  in_tls.certificate_path = pem->cert_path;
  in_tls.key_path = pem->key_path;
  // Both client sides use these options, so the naive and Trojan paths race with the same TLS
  // settings. The certificate given to them is the one the inbounds load from the files above.
  option::OutboundTLSOptions out_tls;
  out_tls.enabled = true;
  out_tls.server_name = "bench.test";
  out_tls.certificate = {pem->certificate};

  option::NaiveInboundOptions naive_in;
  naive_in.listen = option::AddressValue{asio::ip::make_address("127.0.0.1")};
  // The port is chosen before the inbound exists because the options need it; the dialer takes it
  // from `naive_in` again below. The Trojan pair shares its port in the same way.
  naive_in.listen_port = FreePort();
  naive_in.users = {{"bench", kPassword}};
  naive_in.network.value = "tcp";
  naive_in.tls = in_tls;
  auto naive_inbound =
      naive::NewInbound(Context::Background(), std::make_shared<DirectRouter>(), logger, "naive", naive_in);
  // The naive path has no outbound of ours: NaiveDialer does the client's part and needs just this
  // TLS configuration.
  auto naive_tls = tls::NewClientWithOptions({Context::Background(), logger, "127.0.0.1", out_tls});
  option::TrojanInboundOptions trojan_in;
  trojan_in.listen = option::AddressValue{asio::ip::make_address("127.0.0.1")};
  trojan_in.listen_port = FreePort();
  trojan_in.users = {{"bench", kPassword}};
  trojan_in.tls = in_tls;
  option::TrojanOutboundOptions trojan_out;
  trojan_out.server = "127.0.0.1";
  trojan_out.server_port = trojan_in.listen_port;
  trojan_out.password = kPassword;
  trojan_out.tls = out_tls;
  auto trojan_inbound =
      trojan::NewInbound(Context::Background(), std::make_shared<DirectRouter>(), logger, "trojan", trojan_in);
  auto trojan_outbound = trojan::NewOutbound(Context::Background(), nullptr, logger, "out", trojan_out);
  // Everything below dereferences these four results, so this check has to come first.
  if (!naive_inbound || !naive_tls || !trojan_inbound || !trojan_outbound) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  for (auto* in : {&*naive_inbound, &*trojan_inbound})
    if (Error err = (*in)->Start(adapter::StartStage::kStart)) {
      std::fprintf(stderr, "start: %s\n", err.Text().c_str());
      return 1;
    }

  // iperf3 starts after the inbounds, so the failures above return with no child process left to
  // stop.
  uint16_t iperf_port = FreePort();
  pid_t iperf = Spawn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)});
  // WaitListening polls up to 500 times with 10 ms between, about 5 seconds, before it gives up.
  if (iperf <= 0 || !WaitListening(iperf_port)) {
    std::fprintf(stderr, "iperf3 did not start\n");
    return 1;
  }
  // The iperf3 client connects to a relay's own port(), and the relay is given the dialer and the
  // iperf3 server's port. The direct run skips the relay and uses `iperf_port` itself.
  ClientRelay via_naive(std::make_shared<NaiveDialer>(naive_in.listen_port, *naive_tls), iperf_port);
  ClientRelay via_trojan(*trojan_outbound, iperf_port);

  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::vector<double> direct, naive_runs, trojan_runs;
  // Iperf blocks until its run ends, so the paths never compete for the CPU. Taking them in turn
  // within a round spreads a slow change in machine load over all three.
  for (int r = 0; r < rounds; ++r) {
    direct.push_back(Iperf(iperf_port, seconds, false));
    naive_runs.push_back(Iperf(via_naive.port(), seconds, false));
    trojan_runs.push_back(Iperf(via_trojan.port(), seconds, false));
  }
  PrintRuns("direct (iperf3)", direct);
  PrintRuns("ours: naive (HTTP/1.1+TLS) -> in", naive_runs);
  PrintRuns("ours: Trojan+TLS out -> in", trojan_runs);
  // Medians of 12 and 10 Gbit/s print 1.20: above 1, the naive path is the faster one.
  std::printf("naive / Trojan+TLS: %.2f\n", Median(naive_runs) / Median(trojan_runs));
  std::printf("load average after: %s\n", LoadAverage().c_str());
  Stop(iperf);
  (void)(*naive_inbound)->Close();
  (void)(*trojan_inbound)->Close();
  (void)(*trojan_outbound)->Close();
  pem->Remove();
  return 0;
}

}  // namespace naive_bench
