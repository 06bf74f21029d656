// Traffic through the selector in a started core whose members dial real
// loopback sockets: what the selector dials itself is tracked and closed on
// a switch (external connections only with "interrupt_exist_connections"),
// while routed connections go to the chosen member through the connection
// manager, carry the external marker and outlive a switch.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <list>
#include <mutex>

#include "core/common/interrupt/group.h"
#include "core/common/service/registry.h"
#include "core/option/direct.h"
#include "core/protocol/group/selector.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/experimental/cachefile/cachefile_test_util.h"
#include "tests/core/experimental/started_core.h"
#include "tests/support/spawn_relay.h"

namespace quorlane::group {
namespace {

namespace asio = boost::asio;
using experimental_testing::CoreDocument;
using experimental_testing::StartedCore;
using namespace nettest;

// A member that dials loopback sockets itself and remembers whether each
// dial carried the external-connection marker.
class LoopbackMember final : public adapter::Outbound {
 public:
  explicit LoopbackMember(std::string tag) : tag_(std::move(tag)) {}
  std::string Type() const override { return "loopback"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string,
                                                      network::Socksaddr destination) override {
    // The dial is recorded before it is attempted, so one that then fails still counts.
    Record(ctx);
    auto conn = co_await network::DialTcp(ctx, destination);
    if (!conn.ok()) co_return conn.error();
    co_return network::ConnPtr(std::move(*conn));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr) override {
    Record(ctx);
    // The destination is ignored: the socket is bound to loopback, and port 0 lets the system pick
    // a free one.
    auto conn = network::ListenUdp(co_await asio::this_coro::executor,
                                   network::Socksaddr(asio::ip::make_address("127.0.0.1"), 0));
    if (!conn.ok()) co_return conn.error();
    co_return network::PacketConnPtr(std::move(*conn));
  }

  // Atomic because dials are counted on the thread that runs the coroutine, while the test body
  // reads the counts. external_dials is a subset of dials.
  std::atomic<int> dials{0};
  std::atomic<int> external_dials{0};

 private:
  void Record(const Context& ctx) {
    ++dials;
    if (interrupt::IsExternalConnectionFromContext(ctx)) ++external_dials;
  }
  std::string tag_;
};

// A blocking echo server on 127.0.0.1, one thread per connection.
class EchoServer {
 public:
  // One thread accepts and starts a further thread per client. The loop looks at stop_ between
  // accepts, so a blocked Accept has to be woken by a new connection, which the destructor makes.
  EchoServer() {
    accept_ = std::thread([this] {
      while (!stop_) {
        int fd = listener_.Accept();
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        echoes_.emplace_back([fd] {
          char buf[4096];
          for (;;) {
            // The poll limit ends the thread of a client that stays silent for 10 s, so it cannot
            // block for good.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) return;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n == 0) ::shutdown(fd, SHUT_WR);  // the client's end ends the echo
            // End of stream (0) and errors (negative) both leave here, before the size is cast to
            // unsigned. The descriptor stays open: the destructor closes it once the thread is
            // joined.
            if (n <= 0 || !WriteAll(fd, std::string(buf, static_cast<size_t>(n)))) return;
          }
        });
      }
    });
  }
  // The order matters. stop_ is set before the waking connection, so the loop ends after accepting
  // it, and once accept_ is joined no descriptor or thread can be added. The shutdown then wakes
  // echo threads still waiting in poll. Descriptors are closed after those threads are joined,
  // since a number closed earlier could be reused while a thread still reads from it.
  ~EchoServer() {
    stop_ = true;
    ::close(PosixConnect(listener_.port()));  // wakes the accept loop
    accept_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : echoes_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  network::Socksaddr addr() const { return listener_.addr(); }

 private:
  PosixListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::list<std::thread> echoes_;
  std::thread accept_;
};

// Writes `text` to the client socket and reads the echo, waiting at most 5 s.
std::string Echo(int fd, const std::string& text) {
  if (!WriteAll(fd, text)) return "";
  std::string out;
  char buf[256];
  // The echo may arrive in pieces, so reading goes on until the full length is there. A time-out,
  // an error or an early end returns what came so far, which then fails the caller's comparison.
  while (out.size() < text.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class SelectorTrafficTest : public ::testing::Test {
 protected:
  // Starts a core with loopback members a and b behind the selector "proxy".
  void StartCore(bool interrupt_external) {
    auto registry = include::OutboundRegistry();
    // The members need no keys of their own, so the type borrows the options of the direct
    // outbound.
    registry->Register<option::DirectOutboundOptions>(
        "loopback",
        [this](const Context&, adapter::RouterPtr, adapter::LoggerPtr, const std::string& tag,
               option::DirectOutboundOptions) -> Result<std::shared_ptr<adapter::Outbound>> {
          auto member = std::make_shared<LoopbackMember>(tag);
          // The fixture shares ownership of the member so that a test can read its counters; a
          // later core's member of the same tag replaces the entry.
          members_[tag] = member;
          return std::shared_ptr<adapter::Outbound>(member);
        });
    Context base = service::ContextWithRegistry(Context());
    // The same object is registered under two interfaces, as the source of outbounds and of their
    // options. Both must be in the context before Start receives it.
    service::Register<adapter::OutboundRegistry>(base, registry);
    service::Register<option::OutboundOptionsRegistry>(base, registry);
    std::string flag = interrupt_external ? "true" : "false";
    ASSERT_FALSE(core_.Start(CoreDocument(dir_.path(), "",
                                          R"("outbounds": [{"type": "loopback", "tag": "a"},)"
                                          R"( {"type": "loopback", "tag": "b"},)"
                                          R"( {"type": "selector", "tag": "proxy", "outbounds": ["a", "b"],)"
                                          R"( "interrupt_exist_connections": )" +
                                              flag + "}]"),
                             base));
    proxy_ = std::dynamic_pointer_cast<Selector>(core_.core().Outbound()->Outbound("proxy"));
    ASSERT_TRUE(proxy_);
  }
  // Blocks until the dial has ended, which is why the coroutine may capture locals by reference. A
  // failure is reported as a test failure and gives a null connection.
  network::ConnPtr Dial(Context ctx) {
    Error err;
    auto conn = io_.Run([&]() -> network::Task<network::ConnPtr> {
      auto dialed = co_await proxy_->DialContext(ctx, "tcp", echo_.addr());
      if (!dialed.ok()) err = dialed.error();
      co_return dialed.ok() ? *dialed : nullptr;
    });
    EXPECT_FALSE(err) << err.Text();
    return conn;
  }
  // The buffer of the written text is reused for reading, so one read takes at most text.size()
  // bytes. A failed write gives an empty string, a failed read the part received before it.
  std::string RoundTrip(const network::ConnPtr& conn, const std::string& text) {
    return io_.Run([&]() -> network::Task<std::string> {
      std::vector<std::byte> bytes(text.size());
      std::memcpy(bytes.data(), text.data(), text.size());
      if (co_await conn->Write(bytes)) co_return "";
      std::string out;
      while (out.size() < text.size()) {
        auto n = co_await conn->Read(std::span(bytes));
        if (!n.ok()) co_return out;
        out.append(reinterpret_cast<const char*>(bytes.data()), *n);
      }
      co_return out;
    });
  }
  // Looks through the connection the selector returned to the one the member dialled, and asks
  // that one's socket. A switch must close the real socket, not just mark the outer layer. It
  // needs a connection that has such a layer below it.
  static bool Closed(const network::ConnPtr& conn) {
    return conn->Layer().below.load()->Layer().socket->IsClosed();
  }

  // Members are destroyed in reverse order: the selector and the core go first, then the members,
  // the cache directory and the echo server, and the io thread last, as the others may still need
  // it.
  IoThread io_;
  EchoServer echo_;
  cachefile::testing::TempDir dir_;
  std::map<std::string, std::shared_ptr<LoopbackMember>> members_;
  StartedCore core_;
  std::shared_ptr<Selector> proxy_;
};

TEST_F(SelectorTrafficTest, SwitchClosesInternalConnectionsAndExternalOnesOnlyWhenAsked) {
  // Both passes use the same cache directory. The first ends with "a" chosen and stored, so the
  // second core starts on "a" again and the counts below hold for both.
  for (bool interrupt_external : {false, true}) {
    SCOPED_TRACE(interrupt_external ? "interrupt_exist_connections" : "default");
    StartCore(interrupt_external);
    auto internal = Dial(Context());
    auto external = Dial(interrupt::ContextWithIsExternalConnection(Context()));
    auto packet = io_.Run([&]() -> network::Task<network::PacketConnPtr> {
      auto listened = co_await proxy_->ListenPacket(Context(), echo_.addr());
      co_return listened.ok() ? *listened : nullptr;
    });
    ASSERT_TRUE(internal && external && packet);
    // Two stream dials and one packet socket, all through the member chosen at the start.
    EXPECT_EQ(members_["a"]->dials, 3);
    EXPECT_EQ(RoundTrip(internal, "ping"), "ping");
    EXPECT_EQ(RoundTrip(external, "pong"), "pong");
    EXPECT_EQ(proxy_->Tracked(), 3u);

    ASSERT_TRUE(proxy_->SelectOutbound("b"));
    EXPECT_TRUE(Closed(internal));
    EXPECT_EQ(Closed(external), interrupt_external);
    // The plain connection and the packet socket, both without the marker, leave the group in
    // either pass. The marked connection stays without the option, 3 - 2 = 1, and goes with it,
    // leaving 0.
    EXPECT_EQ(proxy_->Tracked(), interrupt_external ? 0u : 1u);
    if (!interrupt_external) {
      EXPECT_EQ(RoundTrip(external, "still"), "still");
      ASSERT_TRUE(proxy_->SelectOutbound("a"));
      EXPECT_FALSE(Closed(external)) << "kept by every later switch too";
      EXPECT_FALSE(external->Close());
      EXPECT_EQ(proxy_->Tracked(), 0u) << "a closed connection leaves the group";
    }
    auto next = Dial(Context());
    // Without the option the test has switched back to "a", whose count goes from 3 to 4. With it
    // the choice is still "b", which gets its first dial here.
    EXPECT_EQ(members_[interrupt_external ? "b" : "a"]->dials, interrupt_external ? 1 : 4);
    (void)next->Close();
    (void)internal->Close();
    (void)external->Close();
    (void)packet->Close();
    ASSERT_FALSE(core_.Close());
    // The next pass creates new members, so its counts start from 0.
    members_.clear();
  }
}

TEST_F(SelectorTrafficTest, RoutedConnectionsReachTheChosenMemberAndOutliveASwitch) {
  // The option is on, so a routed connection that survives the switch does so because the selector
  // does not track it, not because external connections are spared.
  StartCore(true);
  asio::ip::tcp::acceptor acceptor(io_.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Hands a new client's accepted side to the selector as the router would.
  auto route = [&](std::promise<Error>& closed) {
    // `client` is the test's blocking end and is returned, so the caller has to close it. The
    // accepted end goes to the selector.
    int client = PosixConnect(acceptor.local_endpoint().port());
    auto [inbound, fd] = AcceptOne(io_, acceptor, client);
    adapter::InboundContext metadata;
    metadata.EditIdentity().network = constant::Network::kTCP;
    metadata.destination = echo_.addr();
    // The context carries no marker here, so one seen by the member was added on the way through
    // NewStream. The callback refers to the caller's promise, which must outlive the relay.
    testutil::SpawnRelay(io_.io().get_executor(), proxy_->NewStream(Context(), inbound, metadata),
                         [&closed](Error err) { closed.set_value(err); });
    return client;
  };
  std::promise<Error> first_closed, second_closed;
  int first = route(first_closed);
  EXPECT_EQ(Echo(first, "hello"), "hello");
  EXPECT_EQ(members_["a"]->dials, 1);
  EXPECT_EQ(members_["a"]->external_dials, 1) << "the marker travels with routed connections";
  EXPECT_EQ(proxy_->Tracked(), 0u) << "dialled by the connection manager, not by the selector";

  ASSERT_TRUE(proxy_->SelectOutbound("b"));
  EXPECT_EQ(Echo(first, "after"), "after") << "not closed by the switch";
  int second = route(second_closed);
  EXPECT_EQ(Echo(second, "via b"), "via b");
  EXPECT_EQ(members_["b"]->external_dials, 1);

  ::close(first);
  ::close(second);
  // Closing the client ends end the relays, and an ordinary end is reported without an error. The
  // wait has a limit because get() alone would hang if a relay never finished.
  for (auto* closed : {&first_closed, &second_closed}) {
    auto done = closed->get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(done.get());
  }
  // The relays close their sockets after the callback; let them finish on
  // the io thread before the core and the loop go away.
  io_.Drain();
}

}  // namespace
}  // namespace quorlane::group
