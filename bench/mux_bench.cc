// Multiplexing benchmark: bulk streams through our multiplex client and
// server over one loopback connection, for each protocol, beside the same
// number of direct loopback connections; and the heap allocations each
// megabyte through a session costs. Client and server run on I/O threads
// of their own, as in the core.
//
// Usage: mux_bench [seconds per run] [parallel streams]
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "bench/alloc_count.h"
#include "core/common/log/logger.h"
#include "core/common/network/tcp_conn.h"
#include "core/transport/mux/options.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace mux_bench {

namespace asio = boost::asio;
using namespace quorlane;

using bench::g_allocations;

namespace {

// Times bulk writes over several streams and counts what arrives at the far end. The main thread
// opens streams through futures, WriteUntil fills them on the client's I/O thread, and Discard
// empties them on the server's, adding to g_received. Direct connections reach Discard from their
// own listener; multiplexed ones go through Dialer to a second listener, then through mux::Router
// and SinkRouter. Run turns the change in the shared counters into a Figure, so runs must follow
// one another and not overlap.
class Io {
 public:
  // The guard keeps run() from returning while there is no work yet.
  Io() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Io() {
    guard_.reset();
    // Pending work such as an accept loop would not end by itself, so dropping the guard is not
    // enough; stop() lets the join below finish.
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  // Members are built in this order: the context must exist before the guard and the thread that
  // use it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A running total that is not reset between runs; Run works with differences. Relaxed order is
// enough, as no other data depends on the count.
std::atomic<uint64_t> g_received{0};

network::Task<void> Discard(network::ConnPtr conn) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    g_received.fetch_add(*n, std::memory_order_relaxed);
  }
  (void)conn->Close();
}

// Every routed inner stream is read and discarded where it arrives.
class SinkRouter final : public adapter::Router {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  std::vector<adapter::RulePtr> Rules() const override { return {}; }
  void ResetNetwork() override {}
  network::Task<Error> RouteStream(Context, network::ConnPtr conn, adapter::InboundContext) override {
    // Success is reported before the first read; a connection without a reporter goes straight to
    // reading.
    if (auto* r = network::FindReporter(*conn)) co_await r->ReportHandshakeSuccess({});
    co_await Discard(std::move(conn));
    co_return Error{};
  }
  network::Task<Error> RoutePacket(Context, network::PacketConnPtr conn, adapter::InboundContext) override {
    (void)conn->Close();
    co_return Error{};
  }
};

class NullLogger final : public log::ContextLogger {
 public:
  bool Wants(log::Level) const override { return false; }
  void Log(const Context&, log::Level, std::string_view) override {}
};

class Dialer final : public network::Dialer {
 public:
  explicit Dialer(uint16_t port) : port_(port) {}
  // The requested destination is ignored: every dial goes to the loopback port given at
  // construction.
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string, network::Socksaddr) override {
    auto conn = co_await network::DialTcp(ctx, network::Socksaddr(asio::ip::make_address("127.0.0.1"), port_));
    if (!conn) co_return conn.error();
    co_return network::ConnPtr(std::move(*conn));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return network::ErrUnsupported();
  }

 private:
  uint16_t port_;
};

// Accepts on a free loopback port; each connection goes to `serve`.
template <typename F>
uint16_t Listen(asio::io_context& io, F serve) {
  // Port 0 lets the system choose. The acceptor is bound and listening when this constructor
  // returns, so clients may connect before the coroutine below first runs. The coroutine's copy of
  // the pointer keeps the acceptor alive.
  auto acceptor =
      std::make_shared<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acceptor->local_endpoint().port();
  asio::co_spawn(
      io,
      [acceptor, serve]() -> network::Task<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          serve(network::TcpConn::Make(std::move(socket)));
        }
      },
      asio::detached);
  return port;
}

network::Task<void> WriteUntil(network::ConnPtr conn, std::chrono::steady_clock::time_point end) {
  std::vector<std::byte> chunk(32768, std::byte{0x5A});
  // The deadline is checked only between writes, so a write under way may end after it; Run
  // therefore measures the real elapsed time.
  while (std::chrono::steady_clock::now() < end)
    if (co_await conn->Write(chunk)) break;
  (void)conn->Close();
}

struct Figure {
  double mbps = 0;
  double allocations_per_mib = 0;
};

// Opens `streams` connections with `open` on the client thread, writes on
// all of them for `seconds` and reports what the sink received.
template <typename Open>
Figure Run(Io& client, int streams, double seconds, Open open) {
  std::vector<network::ConnPtr> conns;
  for (int i = 0; i < streams; ++i) {
    // When a coroutine throws, co_spawn completes with a default-constructed value beside the
    // exception, so its result type must have one; std::optional has. The reference to open stays
    // valid because get() below waits for the coroutine to finish.
    auto wrapped = [&open]() -> network::Task<std::optional<Result<network::ConnPtr>>> { co_return co_await open(); };
    auto conn = *asio::co_spawn(client.io(), wrapped(), asio::use_future).get();
    if (!conn) {
      std::fprintf(stderr, "open failed: %s\n", conn.error().Text().c_str());
      std::exit(1);
    }
    conns.push_back(std::move(*conn));
  }
  // Gives the server side a moment to take up the new streams, so that less of the set-up falls
  // into the counters read next.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint64_t before = g_received.load();
  // Read before the writers are spawned, so the allocations of starting them are part of the
  // figure.
  long allocations = g_allocations.load();
  auto start = std::chrono::steady_clock::now();
  auto end =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::future<void>> done;
  for (auto& c : conns) done.push_back(asio::co_spawn(client.io(), WriteUntil(c, end), asio::use_future));
  for (auto& d : done) d.get();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Counts what the sink has read by the time the writers finish; bytes still on their way are
  // left out.
  uint64_t bytes = g_received.load() - before;
  long allocated = g_allocations.load() - allocations;
  // Lets leftover bytes drain before the next run reads its starting count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Figure f;
  // For example, 2,500,000,000 bytes in 2 s are 10000 Mbit/s. Below, 500 allocations over
  // 104857600 bytes, which is 100 MiB, give 5.0; a run that received nothing gives 0 instead of
  // dividing by zero.
  f.mbps = bytes * 8 / elapsed / 1e6;
  f.allocations_per_mib = bytes ? allocated / (bytes / 1048576.0) : 0;
  return f;
}

}  // namespace

int Main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  int parallel = argc > 2 ? std::atoi(argv[2]) : 16;
  Io client, server;
  auto sink_router = std::make_shared<SinkRouter>();
  auto logger = std::make_shared<NullLogger>();
  uint16_t sink = Listen(server.io(), [](network::ConnPtr conn) {
    // The executor is fetched first because the order of call arguments is unspecified, and conn
    // may already be moved from when a later argument is evaluated.
    auto executor = conn->GetExecutor();
    asio::co_spawn(executor, Discard(std::move(conn)), asio::detached);
  });
  auto mux_router = std::make_shared<mux::Router>(sink_router, logger, false);
  uint16_t mux_port = Listen(server.io(), [mux_router](network::ConnPtr conn) {
    adapter::InboundContext metadata;
    metadata.destination = mux::Destination();
    auto executor = conn->GetExecutor();
    asio::co_spawn(executor, mux_router->RouteStream(Context::Background(), std::move(conn), metadata), asio::detached);
  });
  auto direct = [&]() -> network::Task<Result<network::ConnPtr>> {
    auto conn =
        co_await network::DialTcp(Context::Background(), network::Socksaddr(asio::ip::make_address("127.0.0.1"), sink));
    if (!conn) co_return conn.error();
    co_return network::ConnPtr(std::move(*conn));
  };
  std::printf(
      "bulk streams for %.1f s each; Mbit/s received, ratio to as many direct connections,"
      " heap allocations per MiB\n",
      seconds);
  // The direct figure is measured anew for each stream count, so a ratio compares equal numbers of
  // streams. With the defaults that makes 8 runs of 2 s.
  for (int streams : {1, parallel}) {
    Figure base = Run(client, streams, seconds, direct);
    std::printf("%-6s x%-3d %9.0f Mbit/s\n", "direct", streams, base.mbps);
    for (const char* protocol : {"smux", "yamux", "h2mux"}) {
      // One connection at most, so all the streams share a single TCP connection; the Sessions()
      // value printed below shows how many were in use.
      option::OutboundMultiplexOptions options{.enabled = true, .protocol = protocol, .max_connections = 1};
      auto made = mux::NewClientWithOptions(std::make_shared<Dialer>(mux_port), logger, options);
      auto mux_client = *made;
      auto open = [&]() -> network::Task<Result<network::ConnPtr>> {
        // Neither Dialer nor SinkRouter looks at the destination, so this name serves only as a
        // label for the inner stream.
        co_return co_await mux_client->DialContext(Context::Background(), "tcp",
                                                   network::Socksaddr::FromFqdn("sink.example", 9));
      };
      Figure f = Run(client, streams, seconds, open);
      std::printf("%-6s x%-3d %9.0f Mbit/s  %5.2f of direct  %6.1f allocations/MiB (one connection: %zu)\n", protocol,
                  streams, f.mbps, f.mbps / base.mbps, f.allocations_per_mib, mux_client->Sessions());
      mux_client->Close();
      // Gives the closed session time to wind down before the next protocol is measured.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return 0;
}

}  // namespace mux_bench
