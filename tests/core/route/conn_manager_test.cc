#include "core/route/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/common/network/counting.h"
#include "core/common/network/errors.h"
#include "core/common/network/replay.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/route/copy_modes.h"
#include "tests/core/route/flow_test_util.h"
#include "tests/support/spawn_relay.h"
#include "tests/support/wait_until.h"

namespace quorlane::route {
namespace {

namespace asio = boost::asio;
using namespace nettest;
using network::ConnPtr;

// A relay: a listener whose accepted connections go through the manager to
// a blocking server.
class RelayFixture : public ::testing::Test {
 protected:
  RelayFixture() : acceptor_(io_.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  ~RelayFixture() override {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  ConnectionManager& manager() { return *manager_; }
  void UseCopyMode(CopyMode mode) {
    ConnectionManagerOptions options;
    options.copy = CopyOptionsFor(mode);
    manager_ = std::make_unique<ConnectionManager>(options);
  }

  struct Opened {
    int client = -1;
    int server = -1;
  };
  // Connects a client, hands the accepted side (wrapped by `wrap`) to the
  // manager and accepts the relayed connection at the server.
  // `early` is sent by the client before the relay exists.
  Opened Open(adapter::InboundContext md, adapter::CloseHandlerFunc on_close,
              std::function<ConnPtr(ConnPtr)> wrap = nullptr, const std::string& early = "") {
    Opened out;
    out.client = PosixConnect(acceptor_.local_endpoint().port());
    if (!early.empty()) WriteAll(out.client, early);
    io_.Run([&]() -> network::Task<void> {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      ConnPtr inbound = network::TcpConn::Make(std::move(socket));
      if (wrap) inbound = wrap(inbound);
      testutil::SpawnRelay(co_await asio::this_coro::executor,
                           manager_->NewConnection(Context::Background(), outbound_, inbound, md), on_close);
    });
    if (!outbound_->fail) out.server = server_.Accept();
    return out;
  }
  adapter::InboundContext ToServer() {
    adapter::InboundContext md;
    md.EditIdentity().network = constant::Network::kTCP;
    md.destination = server_.addr();
    return md;
  }

  IoThread io_;
  std::vector<std::pair<LogLevel, std::string>> logs_;
  std::mutex logs_mu_;
  std::unique_ptr<ConnectionManager> manager_ = std::make_unique<ConnectionManager>(
      ConnectionManagerOptions{.log = [this](LogLevel level, const Context&, const std::string& text) {
        std::lock_guard lock(logs_mu_);
        logs_.emplace_back(level, text);
      }});
  std::shared_ptr<LoopbackOutbound> outbound_ = std::make_shared<LoopbackOutbound>();
  PosixListener server_;
  asio::ip::tcp::acceptor acceptor_;
};

struct RelayCase {
  size_t upload;
  size_t download;
  CopyMode mode;
};

class RelayTest : public RelayFixture, public ::testing::WithParamInterface<RelayCase> {};

// Bytes arrive intact both ways; the client's FIN reaches the server while
// the download still runs (half-close); the callback runs once, cleanly;
// counting layers looked through see every byte; no descriptor is left.
TEST_P(RelayTest, CopiesBothWaysWithHalfClose) {
  const RelayCase c = GetParam();
  UseCopyMode(c.mode);
  const int fds_before = CountFds();
  std::atomic<uint64_t> counted_read{0}, counted_write{0};
  CloseLog closed;
  auto opened = Open(ToServer(), closed.Handler(), [&](ConnPtr conn) -> ConnPtr {
    return std::make_shared<network::CountingConn>(
        conn, [&](size_t n) { counted_read += n; }, [&](size_t n) { counted_write += n; });
  });
  ASSERT_GE(opened.client, 0);
  ASSERT_GE(opened.server, 0);
  const std::string up = Pattern(c.upload, 1), down = Pattern(c.download, 2);

  auto server = std::async(std::launch::async, [&] {
    std::string got;
    bool eof = ReadToEnd(opened.server, got);
    bool wrote = WriteAll(opened.server, down);
    ::close(opened.server);
    return std::make_pair(eof && wrote, got);
  });
  ASSERT_TRUE(WriteAll(opened.client, up));
  ::shutdown(opened.client, SHUT_WR);
  std::string got_down;
  EXPECT_TRUE(ReadToEnd(opened.client, got_down));
  auto [server_ok, got_up] = server.get();
  ::close(opened.client);

  EXPECT_TRUE(server_ok) << "the client's end of stream did not reach the server";
  EXPECT_TRUE(got_up == up) << "upload corrupted: " << got_up.size() << " of " << up.size();
  EXPECT_TRUE(got_down == down) << "download corrupted: " << got_down.size() << " of " << down.size();
  ASSERT_TRUE(closed.Wait());
  io_.Drain();
  EXPECT_EQ(closed.calls, 1);
  EXPECT_FALSE(closed.first) << closed.first.Text();
  EXPECT_EQ(counted_read.load(), c.upload);
  EXPECT_EQ(counted_write.load(), c.download);
  io_.TrimPools();
  EXPECT_EQ(CountFds(), fds_before);
  EXPECT_EQ(network::BuffersInUse(), 0);
  EXPECT_EQ(network::PipesInUse(), 0);
}

// Every size over every copy mode.
std::vector<RelayCase> RelayCases() {
  const std::pair<size_t, size_t> sizes[] = {
      {1, 1}, {70000, 3}, {3, 70000}, {(1 << 20) + 7, 600000}, {24 << 20, 24 << 20}};
  std::vector<RelayCase> cases;
  for (CopyMode mode : AllCopyModes())
    for (auto [up, down] : sizes) cases.push_back({up, down, mode});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, RelayTest, ::testing::ValuesIn(RelayCases()));

// The relay is the last step of its session: the call returns only once
// both directions have ended and the relay has let go of both sockets,
// with how it ended as its value.
TEST_F(RelayFixture, ReturnsOnceTheRelayHasLetGo) {
  for (CopyMode mode : AllCopyModes()) {
    SCOPED_TRACE(CopyModeName(mode));
    UseCopyMode(mode);
    outbound_->wrap = [this](ConnPtr conn) { return manager_->TrackConn(conn); };
    std::atomic<int> relays_at_end{-1}, tracked_at_end{-1};
    CloseLog closed;
    auto on_close = closed.Handler();
    auto opened = Open(ToServer(), [&, on_close](Error err) {
      relays_at_end = manager_->Relays();
      tracked_at_end = manager_->Count();
      on_close(std::move(err));
    });
    ASSERT_GE(opened.server, 0);
    ASSERT_TRUE(WriteAll(opened.client, "ping"));
    ::shutdown(opened.client, SHUT_WR);
    std::string got;
    EXPECT_TRUE(ReadToEnd(opened.server, got));
    EXPECT_EQ(got, "ping");
    ::close(opened.server);
    EXPECT_TRUE(ReadToEnd(opened.client, got));
    ::close(opened.client);
    ASSERT_TRUE(closed.Wait());
    EXPECT_FALSE(closed.first) << closed.first.Text();
    EXPECT_EQ(relays_at_end.load(), 0);
    EXPECT_EQ(tracked_at_end.load(), 0);
  }
}

// The server's FIN reaches a client that reads to end of stream at once,
// while the client still has not closed its side.
TEST_F(RelayFixture, ServerFinReachesClient) {
  CloseLog closed;
  auto opened = Open(ToServer(), closed.Handler());
  ASSERT_TRUE(WriteAll(opened.server, "bye"));
  ::shutdown(opened.server, SHUT_WR);
  std::string got;
  EXPECT_TRUE(ReadToEnd(opened.client, got, std::chrono::milliseconds(2000)));
  EXPECT_EQ(got, "bye");
  // The other direction still works after the half-close.
  ASSERT_TRUE(WriteAll(opened.client, "late"));
  ::shutdown(opened.client, SHUT_WR);
  std::string late;
  EXPECT_TRUE(ReadToEnd(opened.server, late));
  EXPECT_EQ(late, "late");
  ::close(opened.client);
  ::close(opened.server);
  ASSERT_TRUE(closed.Wait());
  EXPECT_FALSE(closed.first);
}

// A peer that resets its connection while the other one streams ends the
// relay: the callback runs once with that reset (not with the closed
// socket the other direction then meets), the streaming peer is cut off,
// and nothing is left open. Repeated, as a shared error released once too
// often shows only on its next use.
TEST_F(RelayFixture, ResetEndsRelayWithFirstError) {
  for (CopyMode mode : AllCopyModes()) {
    for (bool server_resets : {true, false}) {
      SCOPED_TRACE(CopyModeName(mode) + ", " + (server_resets ? "server" : "client") + " resets");
      UseCopyMode(mode);
      const int fds_before = CountFds();
      for (int round = 0; round < 3; ++round) {
        CloseLog closed;
        auto opened = Open(ToServer(), closed.Handler());
        ASSERT_GE(opened.server, 0);
        const int streamer = server_resets ? opened.client : opened.server;
        const int resetter = server_resets ? opened.server : opened.client;
        auto streaming = std::async(std::launch::async, [&] {
          const std::string chunk = Pattern(1 << 16, 4);
          while (WriteAll(streamer, chunk)) {
          }
        });
        // Let bytes flow through the relay first.
        char b[4096];
        pollfd p{resetter, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        ASSERT_GT(::read(resetter, b, sizeof b), 0);
        linger reset{1, 0};
        ::setsockopt(resetter, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(resetter);
        ASSERT_TRUE(closed.Wait());
        ASSERT_EQ(streaming.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the streaming peer was not cut off";
        ::close(streamer);
        io_.Drain();
        EXPECT_EQ(closed.calls, 1);
        EXPECT_TRUE(closed.first.Is(network::ErrConnReset()) || closed.first.Is(network::ErrBrokenPipe()))
            << closed.first.Text();
      }
      io_.TrimPools();
      EXPECT_EQ(CountFds(), fds_before);
      EXPECT_EQ(network::PipesInUse(), 0);
      EXPECT_EQ(network::BuffersInUse(), 0);
    }
  }
}

// Bytes the client sent before the relay began, with no more to follow,
// still go through: their readiness was reported before any copy waited.
TEST_F(RelayFixture, BytesSentBeforeTheRelayStarts) {
  for (CopyMode mode : AllCopyModes()) {
    SCOPED_TRACE(CopyModeName(mode));
    UseCopyMode(mode);
    CloseLog closed;
    auto opened = Open(ToServer(), closed.Handler(), nullptr, "early");
    ASSERT_GE(opened.server, 0);
    std::string got(5, '\0');
    size_t have = 0;
    while (have < got.size()) {
      pollfd p{opened.server, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the early bytes did not arrive";
      ssize_t n = ::read(opened.server, got.data() + have, got.size() - have);
      ASSERT_GT(n, 0);
      have += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, "early");
    ::close(opened.client);
    ::close(opened.server);
    ASSERT_TRUE(closed.Wait());
  }
}

struct DialFailureCase {
  const char* name;
  network::Socksaddr destination;
  std::vector<const char*> addresses;
  const char* want;
};

TEST_F(RelayFixture, DialFailureNamesTargetAndOutbound) {
  const DialFailureCase cases[] = {
      {"resolved",
       network::Socksaddr::FromFqdn("example.com", 443),
       {"192.0.2.1", "192.0.2.2"},
       "open connection to [192.0.2.1,192.0.2.2] using outbound/direct[direct]: "
       "(connection refused by test | connection refused by test)"},
      {"domain",
       network::Socksaddr::FromFqdn("example.com", 443),
       {},
       "open connection to example.com:443 using outbound/direct[direct]: connection refused by test"},
      {"ipv6",
       network::Socksaddr(asio::ip::make_address("2001:db8::1"), 80),
       {},
       "open connection to [2001:db8::1]:80 using outbound/direct[direct]: connection refused by test"},
  };
  outbound_->fail = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outbound_->ClearDialed();
    adapter::InboundContext md;
    md.destination = c.destination;
    for (auto* a : c.addresses) md.destination_addresses.push_back(asio::ip::make_address(a));
    CloseLog closed;
    auto opened = Open(md, closed.Handler());
    ASSERT_TRUE(closed.Wait());
    EXPECT_EQ(closed.calls, 1);
    EXPECT_EQ(closed.first.Text(), c.want);
    // Without a handshake reporter the client's socket is reset.
    char b;
    pollfd p{opened.client, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::read(opened.client, &b, 1), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(opened.client);
    if (c.addresses.empty()) {
      ASSERT_EQ(outbound_->Dialed().size(), 1u);
      EXPECT_EQ(outbound_->Dialed()[0], c.destination);
    } else {
      EXPECT_EQ(outbound_->Dialed().size(), c.addresses.size());
    }
  }
  std::lock_guard lock(logs_mu_);
  ASSERT_FALSE(logs_.empty());
  EXPECT_EQ(logs_.back().first, LogLevel::kError);
}

// An outbound that sends a header with its first write, as a proxy client
// does; it records each write it is given.
class LazyHeaderConn : public network::WrapperConn, public network::EarlyConn {
 public:
  explicit LazyHeaderConn(network::ConnPtr upstream) : WrapperConn(std::move(upstream)) {
    layer_.writes_through = false;
    layer_.early = this;
  }
  bool NeedHandshakeForWrite() const override { return !sent_; }
  network::Task<Error> Write(std::span<const std::byte> data) override {
    writes.push_back(data.size());
    if (!sent_) {
      sent_ = true;
      layer_.writes_through = true;
      std::string first = "HDR" + std::string(reinterpret_cast<const char*>(data.data()), data.size());
      co_return co_await upstream_->Write(std::as_bytes(std::span(first)));
    }
    co_return co_await upstream_->Write(data);
  }
  std::vector<size_t> writes;

 private:
  bool sent_ = false;
};

// Dials the given port whatever the destination says.
class FixedPortOutbound : public LoopbackOutbound {
 public:
  explicit FixedPortOutbound(uint16_t port) : port_(port) {}
  network::Task<Result<ConnPtr>> DialContext(Context ctx, std::string network, network::Socksaddr d) override {
    return LoopbackOutbound::DialContext(ctx, network, d.WithPort(port_));
  }

 private:
  uint16_t port_;
};

// The kick sends a lazy handshake at once, alone when nothing is held
// (also for server-first ports, where the client waits for the server);
// held bytes go with the handshake in one write and are counted.
TEST_F(RelayFixture, HandshakeKick) {
  struct Case {
    const char* name;
    uint16_t port;
    std::string held;
    std::string want;
  };
  const Case cases[] = {
      {"server-first", 993, "", "HDR"},
      {"plain", 8080, "", "HDR"},
      {"held bytes", 8080, "hello", "HDRhello"},
      {"held bytes, server-first port", 993, "hello", "HDR"},
  };
  auto saved = outbound_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<LazyHeaderConn> lazy;
    // The destination port selects the kick; the dial goes to the server.
    auto redirect = std::make_shared<FixedPortOutbound>(server_.port());
    redirect->wrap = [&](ConnPtr conn) -> ConnPtr { return lazy = std::make_shared<LazyHeaderConn>(conn); };
    outbound_ = redirect;
    auto md = ToServer();
    md.destination = network::Socksaddr(md.destination.Addr(), c.port);
    std::atomic<size_t> counted{0};
    CloseLog closed;
    auto opened = Open(md, closed.Handler(), [&](ConnPtr conn) -> ConnPtr {
      std::vector<network::Buffer> held;
      if (!c.held.empty()) held.push_back(network::Buffer::Copy(std::as_bytes(std::span(c.held))));
      auto replay = std::make_shared<network::ReplayConn>(conn, std::move(held));
      return std::make_shared<network::CountingConn>(
          replay, [&](size_t n) { counted += n; }, nullptr);
    });
    outbound_ = saved;
    ASSERT_GE(opened.server, 0);
    // The header arrives without any client write.
    std::string got(c.want.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
      pollfd p{opened.server, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      ssize_t n = ::read(opened.server, got.data() + have, got.size() - have);
      ASSERT_GT(n, 0);
      have += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, c.want);
    io_.Drain();
    ASSERT_TRUE(lazy);
    ASSERT_FALSE(lazy->writes.empty());
    EXPECT_EQ(lazy->writes[0], c.port == 993 ? 0u : c.held.size());
    if (c.port != 993) EXPECT_EQ(counted.load(), c.held.size());
    ::shutdown(opened.client, SHUT_WR);
    ::shutdown(opened.server, SHUT_WR);
    std::string rest_client, rest_server;
    EXPECT_TRUE(ReadToEnd(opened.client, rest_client));
    EXPECT_TRUE(ReadToEnd(opened.server, rest_server));
    // Held bytes behind a server-first kick still arrive, after the header.
    EXPECT_EQ(got + rest_server, c.port == 993 ? "HDR" + c.held : c.want);
    ::close(opened.client);
    ::close(opened.server);
    ASSERT_TRUE(closed.Wait());
    EXPECT_EQ(counted.load(), c.held.size());
  }
}

// A relay stalled on a peer that reads nothing (its buffers full, the
// copy waiting for room) still ends at CloseAll: both peers see the end,
// the callback runs once and no descriptor is left.
TEST_F(RelayFixture, CloseAllEndsStalledRelay) {
  for (CopyMode mode : AllCopyModes()) {
    SCOPED_TRACE(CopyModeName(mode));
    UseCopyMode(mode);
    outbound_->wrap = [this](ConnPtr conn) { return manager_->TrackConn(conn); };
    const int fds_before = CountFds();
    CloseLog closed;
    auto opened = Open(ToServer(), closed.Handler());
    ASSERT_GE(opened.server, 0);
    // Fill every buffer on the way: the server never reads.
    ::fcntl(opened.client, F_SETFL, O_NONBLOCK);
    const std::string chunk = Pattern(1 << 16, 5);
    size_t sent = 0;
    for (int idle = 0; idle < 20;) {
      ssize_t n = ::write(opened.client, chunk.data(), chunk.size());
      if (n > 0) {
        sent += static_cast<size_t>(n);
        idle = 0;
      } else {
        ++idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_GT(sent, size_t{1} << 20);
    manager_->CloseAll();
    ASSERT_TRUE(closed.Wait());
    std::string ignored;
    errno = 0;
    EXPECT_TRUE(ReadToEnd(opened.server, ignored) || errno == ECONNRESET) << "the server did not see the end";
    ::close(opened.client);
    ::close(opened.server);
    io_.Drain();
    EXPECT_EQ(closed.calls, 1);
    io_.TrimPools();
    EXPECT_EQ(CountFds(), fds_before);
    EXPECT_EQ(network::BuffersInUse(), 0);
  }
}

// CloseAll closes tracked outbound sockets under running copies: the
// relay ends through the errors its copies see, the callback runs once,
// and Count drops to zero.
TEST_F(RelayFixture, CloseAllEndsRelays) {
  outbound_->wrap = [this](ConnPtr conn) { return manager_->TrackConn(conn); };
  CloseLog closed[3];
  Opened opened[3];
  for (int i = 0; i < 3; ++i) opened[i] = Open(ToServer(), closed[i].Handler());
  // The server accepts before the relay has taken the dialed socket.
  ASSERT_TRUE(testutil::WaitUntil([&] { return manager_->Count() == 3; }));
  ASSERT_TRUE(WriteAll(opened[0].client, "x"));
  manager_->CloseAll();
  EXPECT_EQ(manager_->Count(), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(closed[i].Wait());
    // A socket closed with unread bytes ("x") resets instead of ending.
    std::string ignored;
    errno = 0;
    EXPECT_TRUE(ReadToEnd(opened[i].client, ignored) || errno == ECONNRESET) << "client " << i << " not closed";
    ::close(opened[i].client);
    ::close(opened[i].server);
  }
  io_.Drain();
  for (auto& c : closed) EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(manager_->Close(), Error());
  EXPECT_EQ(manager_->Start(0), Error());
}

bool ReadExactly(int fd, size_t size) {
  std::string buf(size, '\0');
  for (size_t have = 0; have < size;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    ssize_t n = ::read(fd, buf.data() + have, size - have);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

// Relays cut in the middle of a transfer, by CloseAll (a network reset, the
// controller) or by the manager's Close (a reload or stop of the core), end
// with a reset at both peers: neither may take the cut for a complete
// transfer.
TEST_F(RelayFixture, CutRelaysResetBothPeers) {
  for (CopyMode mode : AllCopyModes()) {
    for (bool by_close : {false, true}) {
      SCOPED_TRACE(CopyModeName(mode) + (by_close ? ", Close" : ", CloseAll"));
      UseCopyMode(mode);
      outbound_->wrap = [this](ConnPtr conn) { return manager_->TrackConn(conn); };
      CloseLog closed[2];
      auto download = Open(ToServer(), closed[0].Handler());
      auto upload = Open(ToServer(), closed[1].Handler());
      ASSERT_GE(download.server, 0);
      ASSERT_GE(upload.server, 0);
      // 48 KiB of 64 KiB have passed each way when the cut comes.
      const std::string part = Pattern(49152, 6);
      ASSERT_TRUE(WriteAll(download.server, part));
      ASSERT_TRUE(ReadExactly(download.client, part.size()));
      ASSERT_TRUE(WriteAll(upload.client, part));
      ASSERT_TRUE(ReadExactly(upload.server, part.size()));
      if (by_close)
        EXPECT_EQ(manager_->Close(), Error());
      else
        manager_->CloseAll();
      for (const auto& [name, fd] : {std::pair{"download client", download.client},
                                     {"download server", download.server},
                                     {"upload client", upload.client},
                                     {"upload server", upload.server}}) {
        EXPECT_EQ(nettest::EndOf(fd), ECONNRESET) << name;
        ::close(fd);
      }
      for (auto& c : closed) ASSERT_TRUE(c.Wait());
    }
  }
}

// A connection that only records its closes.
class RecordingConn : public network::Conn {
 public:
  RecordingConn(int id, std::vector<int>* log) : id_(id), log_(log) {}
  network::Task<Result<size_t>> Read(std::span<std::byte>) override { co_return ErrEOF(); }
  network::Task<Error> Write(std::span<const std::byte>) override { co_return Error{}; }
  Error Close() override {
    log_->push_back(id_);
    return {};
  }
  network::Socksaddr LocalAddr() const override { return {}; }
  network::Socksaddr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return {}; }

 private:
  int id_;
  std::vector<int>* log_;
};

TEST(ConnectionTracking, CloseAllInTrackedOrder) {
  ConnectionManager manager;
  std::vector<int> closes;
  std::vector<ConnPtr> tracked;
  for (int id : {1, 2, 3}) tracked.push_back(manager.TrackConn(std::make_shared<RecordingConn>(id, &closes)));
  EXPECT_EQ(manager.Count(), 3);
  manager.CloseAll();
  EXPECT_EQ(closes, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(manager.Count(), 0);
  // A wrapper closed afterwards closes its socket again and leaves the
  // list alone.
  (void)tracked[1]->Close();
  EXPECT_EQ(closes, (std::vector<int>{1, 2, 3, 2}));
  EXPECT_EQ(manager.Count(), 0);
  // A wrapper closed by its user leaves the list at once; one dropped
  // without a close leaves it too.
  auto a = manager.TrackConn(std::make_shared<RecordingConn>(4, &closes));
  auto b = manager.TrackConn(std::make_shared<RecordingConn>(5, &closes));
  EXPECT_EQ(manager.Count(), 2);
  (void)a->Close();
  b.reset();
  EXPECT_EQ(manager.Count(), 0);
  manager.CloseAll();
  EXPECT_EQ(closes, (std::vector<int>{1, 2, 3, 2, 4}));
}

}  // namespace
}  // namespace quorlane::route
