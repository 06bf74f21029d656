// REALITY benchmark: new connections per second and one bulk stream from
// server to client, REALITY between our own ends (the engine's client with
// the Chrome hello, the engine's server) beside standard TLS between our
// own ends (OpenSSL both sides, an RSA leaf as tls_bench uses),
// in one run on the same machine. The REALITY server's handshake server is
// a local listener that only holds what it is sent: authenticated clients
// never reach it.
//
//   reality_bench [megabytes per bulk run] [connections per handshake run]
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/common/network/tcp_conn.h"
#include "core/transport/tls/certificate_gen.h"
#include "core/transport/tls/client.h"
#include "core/transport/tls/server.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace reality_bench {

namespace asio = boost::asio;
using namespace quorlane;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one io_context on one thread. The members are built in the order written, so the thread
// finds the guard in place and run() does not return for lack of work. Coroutines still pending at
// destruction are abandoned by stop(), not waited for.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    guard.reset();
    io.stop();
    thread.join();
  }
  template <typename F>
  auto Run(F make) {
    // Takes a function that makes the task instead of the task itself: `make` stays alive until
    // get() returns, so a lambda's captures remain valid for the whole coroutine. It blocks, so
    // never call it from this object's own thread.
    return asio::co_spawn(io, make(), asio::use_future).get();
  }
};

network::Socksaddr Loopback(uint16_t port) { return network::Socksaddr(asio::ip::make_address("127.0.0.1"), port); }

// Accepts on a loopback port and runs `serve` on each connection.
class Listener {
 public:
  using Serve = std::function<network::Task<void>(network::ConnPtr)>;
  // Port 0 lets the kernel choose, and the number is known only after bind. The socket is
  // listening before the accept loop is spawned, so a client may connect straight after
  // construction and wait in the backlog.
  Listener(IoThread& io, Serve serve) : io_(io), serve_(std::move(serve)), acceptor_(io.io) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(4096);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io.io, Accept(), asio::detached);
  }
  ~Listener() {
    // The accept loop has an operation pending on the I/O thread, and an asio acceptor must not be
    // used from two threads at once, so it is closed over there. Closing makes the pending accept
    // fail, which ends the loop. The IoThread must still be running.
    io_.Run([this]() -> network::Task<void> {
      acceptor_.close();
      co_return;
    });
  }
  uint16_t port() const { return port_; }

 private:
  network::Task<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      // After close() this may resume when the Listener is already gone, so nothing here may touch
      // a member once `ec` is set.
      if (ec) co_return;
      // Detached, so that a connection that is held open does not keep the next one from being
      // accepted.
      asio::co_spawn(io_.io, serve_(network::TcpConn::Make(std::move(socket))), asio::detached);
    }
  }
  IoThread& io_;
  Serve serve_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
};

// Reads until the peer ends, then closes.
network::Task<void> Hold(network::ConnPtr conn) {
  // What is read is dropped. End of stream and errors both end the loop.
  std::byte buf[4096];
  while (co_await conn->Read(buf)) {
  }
  (void)conn->Close();
}

// Handshakes each connection; then sends `bulk` bytes and closes, or (0)
// holds it until the client leaves.
Listener::Serve TLSServe(tls::TLSServerConfigPtr config, uint64_t bulk) {
  return [config, bulk](network::ConnPtr tcp) -> network::Task<void> {
    auto conn = co_await tls::ServerHandshake(Context::Background(), tcp, *config);
    // No TLS connection came out of the handshake, so the raw one is closed here.
    if (!conn) {
      (void)tcp->Close();
      co_return;
    }
    // Zero serves the connection-rate runs, where the server sends nothing and waits; any other
    // value serves the bulk run.
    if (bulk) {
      // Shared by all connections, which only read it.
      static std::vector<std::byte> chunk(64 * 1024);
      // Whole chunks go out, so the total is rounded up: for 1,000,000,000 bytes it makes 15,259
      // writes, or 1,000,013,824 bytes. The client counts what arrives, so its rate stays right.
      for (uint64_t sent = 0; sent < bulk; sent += chunk.size())
        if (co_await (*conn)->Write(chunk)) break;
      (void)(*conn)->Close();
      co_return;
    }
    co_await Hold(*conn);
  };
}

// One connection as the runs below use it: TCP connect, then the handshake. The TCP side is closed
// here if the handshake fails; otherwise the caller closes the TLS connection.
network::Task<Result<tls::TLSConnPtr>> Connect(tls::TLSClientConfig& config, uint16_t port) {
  auto tcp = co_await network::DialTcp(Context::Background(), Loopback(port));
  if (!tcp) co_return tcp.error();
  auto conn = co_await tls::ClientHandshake(Context::Background(), *tcp, config);
  if (!conn) (void)(*tcp)->Close();
  co_return conn;
}

// New connections per second, one after another.
double Handshakes(IoThread& io, tls::TLSClientConfig& config, uint16_t port, int count) {
  // With no two connections open at once from this loop, the result reflects the time of one
  // connection: 1000 in 0.5 s gives 2000. One failure turns the whole run into 0, which Main
  // treats as an error.
  return io.Run([&]() -> network::Task<double> {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      auto conn = co_await Connect(config, port);
      if (!conn) {
        std::fprintf(stderr, "handshake: %s\n", conn.error().Text().c_str());
        co_return 0.0;
      }
      (void)(*conn)->Close();
    }
    co_return count / std::chrono::duration<double>(Clock::now() - start).count();
  });
}

// One stream's megabytes per second, server to client.
double Bulk(IoThread& io, tls::TLSClientConfig& config, uint16_t port) {
  return io.Run([&]() -> network::Task<double> {
    auto conn = co_await Connect(config, port);
    if (!conn) {
      std::fprintf(stderr, "connect: %s\n", conn.error().Text().c_str());
      co_return 0.0;
    }
    static std::vector<std::byte> buf(64 * 1024);
    uint64_t got = 0;
    // Started after the handshake, so that only the transfer is timed.
    const auto start = Clock::now();
    for (;;) {
      auto n = co_await (*conn)->Read(buf);
      // No length is agreed beforehand; the server's close ends the transfer.
      if (!n) break;
      got += *n;
    }
    (void)(*conn)->Close();
    // Megabytes are decimal here, as in Main's argument: 1,000,013,824 bytes in 2 s is 500.0 MB/s.
    co_return got / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
  });
}

}  // namespace

int Main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 1000;
  // At least one connection: a count of 0 would give a rate of 0, which Main takes for a failure.
  const int connections = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const auto bulk = static_cast<uint64_t>(megabytes * 1e6);
  signal(SIGPIPE, SIG_IGN);

  tls::IssueRequest leaf;
  leaf.common_name = "foo.test";
  leaf.dns_names = {"foo.test"};
  leaf.not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  leaf.not_after = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto pem = tls::IssueCertificate(leaf);
  if (!pem) return 1;
  option::InboundTLSOptions standard_in;
  standard_in.enabled = true;
  // The client options below get this same certificate to verify the server with.
  standard_in.certificate = {pem->certificate};
  standard_in.key = {pem->key};
  option::OutboundTLSOptions standard_out;
  standard_out.enabled = true;
  standard_out.server_name = "foo.test";
  standard_out.certificate = {pem->certificate};

  // Server and client work on separate threads. Both are declared before the listeners, whose
  // destructors need a running thread.
  IoThread server_io, client_io;
  // Created before the REALITY options because its port goes into them.
  Listener site(server_io, Hold);
  option::InboundTLSOptions reality_in;
  reality_in.enabled = true;
  reality_in.server_name = "foo.test";
  reality_in.reality.emplace();
  reality_in.reality->enabled = true;
  reality_in.reality->handshake.server = "127.0.0.1";
  reality_in.reality->handshake.server_port = site.port();
  // This key and the public key in `reality_out` belong together: change both or neither. A client
  // that does not match the server's key is not authenticated and is passed on to the handshake
  // server.
  reality_in.reality->private_key = "dwblSxIZaL86FhRxQyYiKz7QE2hfqOlffKs7sL57KCh";
  // No certificate is set here, since a REALITY client verifies the server through the key
  // exchange and not through a trusted root.
  option::OutboundTLSOptions reality_out;
  reality_out.enabled = true;
  reality_out.server_name = "foo.test";
  reality_out.utls = option::OutboundUTLSOptions{true, "chrome"};
  reality_out.reality = option::OutboundRealityOptions{true, "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo", ""};

  struct Side {
    const char* name;
    option::InboundTLSOptions in;
    option::OutboundTLSOptions out;
    double handshakes = 0, mbps = 0;
  };
  // The order matters: the ratios at the end take index 0 as standard TLS and index 1 as REALITY.
  Side sides[] = {{"standard TLS", standard_in, standard_out}, {"REALITY", reality_in, reality_out}};
  for (Side& s : sides) {
    auto server = tls::NewServerWithOptions({Context::Background(), nullptr, s.in, false});
    auto client = tls::NewClientWithOptions({Context::Background(), nullptr, "", s.out});
    if (!server || !client) {
      std::fprintf(stderr, "%s: %s\n", s.name, (!server ? server.error() : client.error()).Text().c_str());
      return 1;
    }
    {
      // The inner block closes this listener before the bulk run opens its own.
      Listener holding(server_io, TLSServe(*server, 0));
      s.handshakes = Handshakes(client_io, **client, holding.port(), connections);
    }
    Listener sending(server_io, TLSServe(*server, bulk));
    s.mbps = Bulk(client_io, **client, sending.port());
    // Zero is how Handshakes and Bulk report failure. Leaving here also keeps a zero out of the
    // divisions below.
    if (s.handshakes == 0 || s.mbps == 0) return 1;
  }
  std::printf("%-13s %10s %12s\n", "", "conn/s", "MB/s");
  for (const Side& s : sides) std::printf("%-13s %10.0f %12.1f\n", s.name, s.handshakes, s.mbps);
  // 900 connections per second against 1000 prints 0.90: below 1, REALITY is the slower one.
  std::printf("REALITY / standard: connections %.2f, throughput %.2f\n", sides[1].handshakes / sides[0].handshakes,
              sides[1].mbps / sides[0].mbps);
  return 0;
}

}  // namespace reality_bench
