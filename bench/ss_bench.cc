// Shadowsocks benchmark, in one run beside its peer: one bulk iperf3 stream
// per AEAD method through our outbound to Debian's ss-server, beside
// ss-tunnel to the same kind of server (ss-libev to ss-libev), and direct.
// Both tunnels share the single-threaded ss-server, so the ratio compares
// the client sides.
//
//   ss_bench [seconds per run] [rounds]
#include <cstdlib>

#include "bench/client_relay.h"
#include "bench/peers.h"
#include "core/protocol/shadowsocks/outbound.h"

using namespace bench;

namespace {

const char* kPassword = "bench";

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

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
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
  for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    Tunnel ours, theirs;
    ours.server = StartServer(method, ours.server_port);
    theirs.server = StartServer(method, theirs.server_port);
    if (ours.server <= 0 || theirs.server <= 0) {
      std::fprintf(stderr, "ss-server did not start\n");
      status = 1;
      break;
    }
    theirs.client_port = FreePort();
    theirs.client = Spawn({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(theirs.server_port), "-b",
                           "127.0.0.1", "-l", std::to_string(theirs.client_port), "-k", kPassword, "-m", method, "-L",
                           "127.0.0.1:" + std::to_string(iperf_port)});
    if (theirs.client <= 0 || !WaitListening(theirs.client_port)) std::fprintf(stderr, "ss-tunnel did not start\n");

    option::ShadowsocksOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = ours.server_port;
    options.method = method;
    options.password = kPassword;
    auto outbound = shadowsocks::NewOutbound(Context::Background(), nullptr, std::make_shared<QuietLogger>(),
                                             "bench", options);
    if (!outbound) {
      std::fprintf(stderr, "outbound: %s\n", outbound.error().Text().c_str());
      status = 1;
      break;
    }
    ClientRelay relay(*outbound, iperf_port);
    std::vector<double> our_runs, their_runs;
    for (int r = 0; r < rounds; ++r) {
      our_runs.push_back(Iperf(relay.port(), seconds, false));
      their_runs.push_back(Iperf(theirs.client_port, seconds, false));
    }
    std::string ours_label = std::string("ours -> ss-server, ") + method;
    std::string theirs_label = std::string("ss-tunnel -> ss-server, ") + method;
    std::printf("%-40s %10.2f Gbit/s   (runs: %s)\n", ours_label.c_str(), Median(our_runs), List(our_runs).c_str());
    std::printf("%-40s %10.2f Gbit/s   (runs: %s)\n", theirs_label.c_str(), Median(their_runs),
                List(their_runs).c_str());
    std::printf("ratio ours / ss-libev, %s: %.2f\n", method, Median(our_runs) / Median(their_runs));
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  Stop(iperf);
  return status;
}
