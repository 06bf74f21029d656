// QUIC layer benchmark, in one run: one bulk stream over loopback between
// our own client and server, our HTTP/3 client downloading from Debian's
// gtlsserver, gtlsclient downloading from our HTTP/3 server, and
// gtlsclient from gtlsserver (the peers between themselves), each moving
// the same number of bytes. Ratios are ours against the peers' own pair.
//
//   quic_bench [MiB per run] [rounds]
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "bench/peers.h"
#include "core/common/network/task_group.h"
#include "core/common/network/udp_conn.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/http3/session.h"
#include "core/transport/tls/certificate_gen.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace quic_bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorlane;
using namespace bench;
using network::Task;

namespace {

using Clock = std::chrono::steady_clock;

// The clock is read inside, so call this as soon as the transfer has ended. 200 MiB is 209,715,200
// bytes or 1,677,721,600 bits; in 0.5 s that gives 3.36 Gbit/s. A negative result counts as a
// failed run in Median and List.
double Gbits(size_t bytes, Clock::time_point start) {
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return secs > 0 ? double(bytes) * 8 / secs / 1e9 : -1;
}

// Binding to port 0 lets the kernel choose; the socket closes on return so that gtlsserver can
// bind the number. FreePort in peers.h asks for a TCP port, which says nothing about UDP.
uint16_t FreeUdpPort() {
  asio::io_context io;
  asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

// Port 0 also means a free port here, which callers read back with LocalAddr(). The socket is tied
// to `io`, so `io` must outlive the connection.
network::PacketConnPtr Loopback(asio::io_context& io, uint16_t port = 0) {
  asio::ip::udp::socket s(io);
  s.open(asio::ip::udp::v4());
  s.bind({asio::ip::make_address("127.0.0.1"), port});
  return network::UdpPacketConn::Make(std::move(s));
}

// An I/O thread of its own for each end, as a client and a server have.
struct IoThread {
  // Members are built in the order they are declared: io, guard, thread. The thread must come
  // last, because run() returns at once when neither a guard nor other work is there.
  IoThread() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~IoThread() {
    // stop() makes run() return without waiting for pending operations, and join() has to finish
    // before `io` is destroyed under the thread.
    guard.reset();
    io.stop();
    thread.join();
  }
  // Results have no empty state, which co_spawn's future needs.
  template <typename T>
  T Run(Task<T> task) {
    // Blocks the calling thread until the task is done, so it must not be called from this
    // object's own thread, which would wait for itself. The coroutine may write to `out` by
    // reference because get() returns only after it has ended.
    std::optional<T> out;
    asio::co_spawn(io, [](Task<T> task, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(task)); }(
                           std::move(task), out),
                   asio::use_future)
        .get();
    // An exception in the task is rethrown by get(), so `out` holds a value when this line is
    // reached.
    return std::move(*out);
  }
  // Keep this order: the guard needs `io`, and the thread needs both.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

// One certificate for all pairs in this program. It is kept as text for our client's trust store
// and as files for the servers, which take paths; `dir` must exist before the constructor runs.
struct Pki {
  explicit Pki(const fs::path& dir) {
    tls::IssueRequest request;
    request.common_name = "bench.test";
    request.dns_names = {"bench.test"};
    request.ip_addresses = {"127.0.0.1"};
    // Starting an hour back keeps the certificate valid if the system clock is set back a little
    // during the run.
    request.not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
    request.not_after = std::chrono::system_clock::now() + std::chrono::hours(24);
    pem = *tls::IssueCertificate(request);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    // The temporary streams close at the end of their statements, so both files are complete
    // before a server reads them.
    std::ofstream(cert) << pem.certificate;
    std::ofstream(key) << pem.key;
  }
  quic::ClientTLS Client(std::vector<std::string> alpn) const {
    auto policy = std::make_shared<tls::PeerPolicy>();
    policy->roots = tls::NewStore();
    tls::AddCertificates(policy->roots.get(), pem.certificate);
    policy->name = "bench.test";
    quic::ClientTLS tls;
    tls.server_name = "bench.test";
    tls.alpn = std::move(alpn);
    tls.policy = policy;
    return tls;
  }
  // Client and server must be given a common ALPN value, or the QUIC handshake fails: "bench" for
  // the raw stream, "h3" for HTTP/3.
  quic::ServerTLS Server(std::vector<std::string> alpn) const {
    quic::ServerTLS tls;
    tls.credentials = *quic::ServerCredentials::Load(cert, key);
    tls.alpn = std::move(alpn);
    return tls;
  }
  tls::PEMPair pem;
  std::string cert, key;
};

// One stream from our client to our server, which reads and drops it.
double OursToOurs(const Pki& pki, size_t bytes) {
  // Declared first and so destroyed last, after the sockets, endpoint and connection that run on
  // them.
  IoThread server_io, client_io;
  auto server_pc = Loopback(server_io.io);
  auto server = quic::Endpoint::Make(server_pc, {}, pki.Server({"bench"}));
  // Carries the server's finish time to this thread. A default time_point stands for failure, so
  // the waiting side wakes at once instead of running into its timeout.
  std::promise<Clock::time_point> finished;
  network::TaskGroup tasks;
  // The lambda captures nothing: its arguments are kept in the coroutine's frame, while captures
  // would vanish with the temporary lambda. `finished` is passed by reference and must outlive the
  // task.
  tasks.Spawn(server_io.io.get_executor(),
              [](quic::EndpointPtr e, size_t want, std::promise<Clock::time_point>& done) -> Task<void> {
                auto c = co_await e->Accept(Context::Background());
                if (!c) co_return done.set_value(Clock::time_point{});
                auto s = co_await (*c)->AcceptStream(Context::Background());
                if (!s) co_return done.set_value(Clock::time_point{});
                std::vector<std::byte> buf(65536);
                size_t got = 0;
                for (;;) {
                  auto n = co_await (*s)->Read(buf);
                  if (!n) break;
                  got += *n;
                }
                // End of stream and a read error leave the loop the same way, so the byte count
                // decides: anything but exactly `want` is a failure.
                done.set_value(got == want ? Clock::now() : Clock::time_point{});
              }(server, bytes, finished));
  // The dial has 10 seconds and ends before the clock starts, so this figure leaves out the
  // handshake, unlike the HTTP/3 runs below.
  auto conn = client_io.Run(quic::Dial(Context::Background().WithTimeout(std::chrono::seconds(10)).first,
                                       Loopback(client_io.io), server_pc->LocalAddr(), pki.Client({"bench"})));
  double result = -1;
  if (conn) {
    auto start = Clock::now();
    auto sent = client_io.Run([](quic::ConnectionPtr c, size_t bytes) -> Task<Error> {
      auto s = co_await c->OpenStream(Context::Background());
      if (!s) co_return s.error();
      std::vector<std::byte> buf(65536, std::byte{'q'});
      // The last write is cut to what remains, because the server insists on the exact total.
      // 100,000 bytes go out as 65,536 and then 34,464.
      for (size_t n = 0; n < bytes; n += buf.size())
        if (Error err = co_await (*s)->Write(std::span(buf).first(std::min(buf.size(), bytes - n)))) co_return err;
      // Ends our direction of the stream; without it the server's read loop would keep waiting for
      // more.
      co_return (*s)->CloseWrite();
    }(*conn, bytes));
    // Asking for the future this late is fine: a value set earlier stays in the shared state.
    auto future = finished.get_future();
    // `sent` is true when it holds an error. The wait is skipped then, as the server cannot have
    // received the full count.
    if (!sent && future.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
      auto end = future.get();
      // The end is when the server had read everything, not when the last write returned with data
      // possibly still in flight. Both times come from one steady clock, so they compare across
      // threads.
      if (end != Clock::time_point{}) result = double(bytes) * 8 / std::chrono::duration<double>(end - start).count() / 1e9;
    }
    (*conn)->CloseWithError(0);
  } else {
    std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str());
  }
  (void)server->Close();
  // The server task refers to `finished` in this frame, so it is stopped and given up to 5 seconds
  // to end before the frame goes away.
  tasks.StopAll();
  (void)tasks.Wait(std::chrono::seconds(5));
  return result;
}

// gtlsclient fetching https://127.0.0.1:port/path; its wall time.
double Gtlsclient(uint16_t port, const std::string& path, size_t bytes) {
  // The time covers the process start, handshake, download and exit, so small sizes understate the
  // throughput.
  auto start = Clock::now();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
  // The exit option ends gtlsclient once its download is over; waitpid below relies on that.
  pid_t pid = Spawn({"gtlsclient", "-q", "--exit-on-all-streams-close", "127.0.0.1", std::to_string(port), url}, true);
  if (pid <= 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal and a nonzero exit both count as failure. The startup loop in Main uses this
  // to see whether gtlsserver answers yet.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // The size is taken from the caller, so `path` must name a body of exactly `bytes`.
  return Gbits(bytes, start);
}

// gtlsserver serving generated bodies ("/N" is N bytes) from `dir`.
pid_t StartGtlsserver(const Pki& pki, const fs::path& dir, uint16_t port, size_t bytes) {
  fs::create_directories(dir / "htdocs");
  // The length limit has to cover the largest "/N" requested, which is `bytes`. The key comes
  // before the certificate on this command line.
  pid_t pid = Spawn({"gtlsserver", "-q", "--max-dyn-length=" + std::to_string(bytes), "-d", (dir / "htdocs").string(),
                     "127.0.0.1", std::to_string(port), pki.key, pki.cert},
                    true);
  return pid;
}

// Our HTTP/3 client downloading `bytes` from gtlsserver, dial included.
double OursFromGtlsserver(const Pki& pki, uint16_t port, size_t bytes) {
  IoThread io;
  auto endpoint = quic::Endpoint::Make(Loopback(io.io), {});
  auto tls = pki.Client({"h3"});
  // The client is given a way to dial rather than a connection. The lambda refers to `endpoint`,
  // `tls` and `port`, which are all declared before the client and so outlive it.
  quic::http3::Client client(
      io.io.get_executor(),
      [&](Context ctx) { return endpoint->Dial(ctx, network::Socksaddr(asio::ip::make_address("127.0.0.1"), port), tls); },
      bytes);
  quic::http3::Request request;
  request.authority = "bench.test:" + std::to_string(port);
  request.path = "/" + std::to_string(bytes);
  auto start = Clock::now();
  auto response = io.Run(client.RoundTrip(Context::Background().WithTimeout(std::chrono::seconds(60)).first, request));
  // A short body or another status gives -1, so a truncated download cannot pass as a fast one.
  double result = response && response->status == 200 && response->body.size() == bytes ? Gbits(bytes, start) : -1;
  if (!response) std::fprintf(stderr, "HTTP/3 GET: %s\n", response.error().Text().c_str());
  client.Close();
  (void)endpoint->Close();
  return result;
}

// Does the work of PrintRuns in peers.h with a wider label column, 44 instead of 36.
void Print(const char* what, const std::vector<double>& runs) {
  std::printf("%-44s %8.2f Gbit/s   (runs: %s)\n", what, Median(runs), List(runs).c_str());
}

}  // namespace

int Main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Shifting by 20 multiplies by 1,048,576: the default 200 becomes 209,715,200 bytes.
  const size_t bytes = mib << 20;
  signal(SIGPIPE, SIG_IGN);
  // The process id keeps two runs at the same time out of each other's files.
  const auto dir = fs::temp_directory_path() / ("quic-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Pki pki(dir);

  // Our HTTP/3 server, answering every GET with the body.
  IoThread server_io;
  auto server_pc = Loopback(server_io.io);
  auto our_server = quic::Endpoint::Make(server_pc, {}, pki.Server({"h3"}));
  // The handler below refers to this string, so it must stay alive until `serving` has stopped.
  const std::string body(bytes, 'b');
  network::TaskGroup serving;
  serving.Spawn(server_io.io.get_executor(), quic::http3::Serve(our_server, [&](const quic::http3::Request&) {
                  return quic::http3::Response{200, {}, body};
                }));
  const uint16_t peer_port = FreeUdpPort();
  pid_t peer = StartGtlsserver(pki, dir, peer_port, bytes);
  // This catches only a program that could not be launched. A gtlsserver that exits later shows up
  // as failed fetches.
  if (peer <= 0) {
    std::fprintf(stderr, "gtlsserver did not start (package ngtcp2-server)\n");
    return 1;
  }
  // gtlsserver needs a moment to bind: the first fetch retries a little.
  for (int i = 0; i < 50 && Gtlsclient(peer_port, "/1", 1) < 0; ++i) usleep(20000);

  std::printf("%zu MiB per run; load average before: %s\n", mib, LoadAverage().c_str());
  std::vector<double> ours, ours_from_peer, peer_from_ours, peers;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(OursToOurs(pki, bytes));
    ours_from_peer.push_back(OursFromGtlsserver(pki, peer_port, bytes));
    // Our handler ignores the path and returns the whole body, so "/" is enough; gtlsserver needs
    // the size in the path.
    peer_from_ours.push_back(Gtlsclient(server_pc->LocalAddr().Port(), "/", bytes));
    peers.push_back(Gtlsclient(peer_port, "/" + std::to_string(bytes), bytes));
  }
  Print("ours: stream, client -> server", ours);
  Print("ours: HTTP/3 client <- gtlsserver", ours_from_peer);
  Print("gtlsclient <- ours: HTTP/3 server", peer_from_ours);
  Print("peers: gtlsclient <- gtlsserver", peers);
  // The peers' own pair is 1.00: with 3.0 Gbit/s here, 4.2 for our stream prints as 1.40.
  const double base = Median(peers);
  std::printf("ratios to the peers' pair: stream %.2f, our client %.2f, our server %.2f\n", Median(ours) / base,
              Median(ours_from_peer) / base, Median(peer_from_ours) / base);
  std::printf("load average after: %s\n", LoadAverage().c_str());
  Stop(peer);
  (void)our_server->Close();
  serving.StopAll();
  (void)serving.Wait(std::chrono::seconds(5));
  // Removed after gtlsserver has been stopped, since its document root and certificate files are
  // in there.
  fs::remove_all(dir);
  return 0;
}

}  // namespace quic_bench
