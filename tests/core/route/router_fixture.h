// The router's test fixture: a router over fake managers with a loopback
// default outbound, rules that match everything with a given action, and
// inbounds and outbounds that lack one capability or another.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <type_traits>

#include "core/common/network/counting.h"
#include "core/common/service/registry.h"
#include "core/route/conn.h"
#include "core/route/router.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/adapter/test_doubles.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/route/flow_test_util.h"
#include "tests/core/route/rule/rule_test_util.h"
#include "tests/support/spawn_relay.h"

namespace quorlane::route::routertest {

namespace asio = boost::asio;
using namespace nettest;
using network::ConnPtr;

// Counts what passes through it, the way the controller's tracker does.
class CountingTracker : public adapter::ConnectionTracker {
 public:
  // The byte callbacks keep a raw pointer to the tracker, which must outlive the streams it wraps.
  // The totals add up over all streams routed through it.
  ConnPtr RoutedConnection(const Context&, ConnPtr conn, std::shared_ptr<adapter::InboundContext> metadata,
                           adapter::RulePtr, std::shared_ptr<adapter::Outbound> outbound) override {
    Note(*metadata, outbound);
    return std::make_shared<network::CountingConn>(
        conn, [this](size_t n) { read += n; }, [this](size_t n) { written += n; });
  }
  // Packet flows are noted but not wrapped, so they leave `read` and `written` unchanged.
  network::PacketConnPtr RoutedPacketConnection(const Context&, network::PacketConnPtr conn,
                                                std::shared_ptr<adapter::InboundContext> metadata, adapter::RulePtr,
                                                std::shared_ptr<adapter::Outbound> outbound) override {
    Note(*metadata, outbound);
    return conn;
  }
  std::atomic<uint64_t> read{0}, written{0};
  std::atomic<int> routed{0};
  std::string network, outbound_tag;

 private:
  // The strings describe the latest flow only and, unlike the counters, are not atomic. Since
  // `routed` rises first, seeing it change does not mean the strings are already set.
  void Note(const adapter::InboundContext& metadata, const std::shared_ptr<adapter::Outbound>& outbound) {
    ++routed;
    network = std::string(constant::NetworkName(metadata.Identity().network));
    outbound_tag = outbound ? outbound->Tag() : "";
  }
};

// A rule that matches every flow with the given action.
class ActionRule : public adapter::Rule {
 public:
  explicit ActionRule(adapter::RuleActionPtr action) : action_(std::move(action)) {}
  // The metadata is ignored, so the order of the rules alone decides which action comes first.
  bool Match(const adapter::InboundContext&, adapter::RuleWalk&) const override { return true; }
  std::string Type() const override { return "default"; }
  adapter::RuleActionPtr Action() const override { return action_; }
  std::string String() const override { return "all"; }
  Error Start() override { return {}; }
  Error Close() override { return {}; }

 private:
  adapter::RuleActionPtr action_;
};

// Only "bypass" is told apart; any other type string yields a plain route action.
inline adapter::RuleActionPtr RouteAction(const std::string& type, std::string outbound) {
  if (type == "bypass") {
    auto action = std::make_shared<adapter::RuleActionBypass>();
    action->outbound = std::move(outbound);
    return action;
  }
  auto action = std::make_shared<adapter::RuleActionRoute>();
  action->outbound = std::move(outbound);
  return action;
}

inline adapter::RuleActionPtr RejectAction(std::string_view method) {
  auto action = std::make_shared<adapter::RuleActionReject>();
  // The result is unwrapped without a check, so `method` has to be a name that
  // RejectMethodFromName knows.
  action->method = adapter::RejectMethodFromName(method).value();
  action->no_drop = true;
  return action;
}

// An inbound that takes nothing handed over.
class PlainInbound : public adapter::Inbound {
 public:
  explicit PlainInbound(std::string tag) : tag_(std::move(tag)) {}
  std::string Type() const override { return "plain"; }
  std::string Tag() const override { return tag_; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }

 private:
  std::string tag_;
};

// An inbound that keeps the streams handed over by a detour and ends
// their hand-over with "kept".
class InjectableInbound : public PlainInbound, public adapter::TCPInjectableInbound {
 public:
  // Registers the object itself as the first sink and leaves the second null, as NewStream is the
  // only hand-over implemented here.
  explicit InjectableInbound(std::string tag) : PlainInbound(std::move(tag)) { DeclareSinks({this, nullptr}); }
  // Storing the connection keeps it alive after the error is returned, so a test can still look at
  // it. The body has no co_await while the lock is held; with one, the coroutine could resume on
  // another thread and unlock there.
  network::Task<Error> NewStream(Context, ConnPtr conn, adapter::InboundContext metadata) override {
    std::lock_guard lock(mu);
    got.push_back(metadata);
    conns.push_back(std::move(conn));
    co_return Error::New("kept");
  }
  std::mutex mu;
  std::vector<adapter::InboundContext> got;
  std::vector<ConnPtr> conns;
};

class UdpOnlyOutbound : public adapter::testing::PlainOutbound {
 public:
  using PlainOutbound::PlainOutbound;
  std::vector<std::string> Network() const override { return {"udp"}; }
};

class TcpOnlyOutbound : public adapter::testing::PlainOutbound {
 public:
  using PlainOutbound::PlainOutbound;
  std::vector<std::string> Network() const override { return {"tcp"}; }
};

// True when the peer closed or reset the stream within 5 s.
inline bool Ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  // poll also wakes for ordinary data, so the read decides: 0 is an orderly close, -1 a reset, and
  // 1 means the stream still delivers. In that last case the byte is consumed.
  if (::poll(&p, 1, 5000) != 1) return false;
  char byte;
  return ::read(fd, &byte, 1) <= 0;
}

class RouterTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose a free one, which Accept asks for later. The managers go into
  // ctx_ here, before a test builds a router from that context.
  RouterTest() : acceptor_(io_.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    service::Register<adapter::OutboundManager>(ctx_, outbounds_);
    service::Register<adapter::InboundManager>(ctx_, inbounds_);
    service::Register<adapter::ConnectionManager>(ctx_, connections_);
    outbounds_->Add(loopback_);
    // A test may name another default afterwards, for instance to prove that a rule and not the
    // default picked "direct".
    outbounds_->SetDefault("direct");
  }
  ~RouterTest() override {
    boost::system::error_code ec;
    // The overload with an error code keeps a failing close from throwing out of the destructor.
    acceptor_.close(ec);
  }

  // A router whose route rules match everything with these actions.
  void MakeRouter(std::vector<adapter::RuleActionPtr> actions = {}) {
    // The factory hands out actions by position: with two actions, the first call takes index 0
    // and the second index 1. The counter is shared so that copies of the factory continue the
    // same sequence. There is no bounds check, so it may be called only once per option.
    auto next = std::make_shared<size_t>(0);
    router_ = std::make_shared<Router>(
        ctx_, logger_,
        [actions, next](const Context&, log::ContextLoggerPtr, const option::Rule&, bool) -> Result<adapter::RulePtr> {
          return adapter::RulePtr(std::make_shared<ActionRule>(actions[(*next)++]));
        });
    // An Error tests true when it holds a failure, so ASSERT_FALSE demands success. The blank
    // options only set how many rules get built. Unlike MakeRuleRouter, this helper does not start
    // the router.
    ASSERT_FALSE(router_->Initialize(std::vector<option::Rule>(actions.size()), {}));
    router_->AppendTracker(tracker_);
  }

  // A router built by the rule engine from JSON rules, started.
  void MakeRuleRouter(std::vector<const char*> rules) {
    std::vector<option::Rule> options;
    for (const char* text : rules) {
      auto rule = rule::testing::DecodeAs<option::Rule>(option::testing::SectionContext(), text);
      ASSERT_TRUE(rule) << text;
      options.push_back(*rule);
    }
    // Replaces an earlier router, so a test can call this once per case; context, logger and
    // tracker are carried over.
    router_ = std::make_shared<Router>(ctx_, logger_, rule::NewRule);
    ASSERT_FALSE(router_->Initialize(options, {}));
    ASSERT_FALSE(router_->Start(adapter::StartStage::kPostStart));
    router_->AppendTracker(tracker_);
  }
  // Searches everything logged since the fixture was built, including lines from a router that has
  // been replaced.
  bool Logged(const std::string& text) {
    for (const auto& line : logger_->Texts())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Connects a client and returns it with the accepted side.
  std::pair<int, ConnPtr> Accept() {
    // The connect completes through the listen backlog, before anything accepts it. The caller
    // owns the returned descriptor and has to close it.
    int client = PosixConnect(acceptor_.local_endpoint().port());
    auto conn = io_.Run([&]() -> network::Task<ConnPtr> {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      co_return network::TcpConn::Make(std::move(socket));
    });
    return {client, conn};
  }

  // Routes as a session does, on a task of the flow's executor; `closed`
  // learns how the flow ended.
  void Route(ConnPtr conn, adapter::InboundContext md, CloseLog& closed) {
    // Fetched first because the next statement moves `conn` away. SpawnRelay does not wait for the
    // flow, so `closed` must stay alive until the flow has ended.
    auto executor = conn->GetExecutor();
    testutil::SpawnRelay(executor, router_->RouteStream(ctx_, std::move(conn), std::move(md)), closed.Handler());
  }
  void Route(network::PacketConnPtr conn, adapter::InboundContext md, CloseLog& closed) {
    auto executor = conn->GetExecutor();
    testutil::SpawnRelay(executor, router_->RoutePacket(ctx_, std::move(conn), std::move(md)), closed.Handler());
  }
  // Routes on the I/O thread and waits for the end: for flows that end
  // without traffic (refusals).
  template <typename C>
  Error RouteToEnd(std::shared_ptr<C> conn, adapter::InboundContext md) {
    return io_.Run([&]() -> network::Task<Error> {
      // The comparison is exact: a pointer to a class derived from network::Conn would take the
      // packet branch, so pass it as a ConnPtr.
      if constexpr (std::is_same_v<C, network::Conn>)
        co_return co_await router_->RouteStream(ctx_, conn, md);
      else
        co_return co_await router_->RoutePacket(ctx_, conn, md);
    });
  }

  adapter::InboundContext Metadata(network::Socksaddr destination) {
    adapter::InboundContext md;
    md.EditIdentity().inbound = "in";
    md.destination = destination;
    return md;
  }

  // Comes before acceptor_, which is built on its io context and destroyed ahead of it.
  IoThread io_;
  Context ctx_ = service::ContextWithRegistry(Context::Background());
  std::shared_ptr<adapter::testing::FakeOutboundManager> outbounds_ =
      std::make_shared<adapter::testing::FakeOutboundManager>();
  std::shared_ptr<adapter::testing::FakeInboundManager> inbounds_ =
      std::make_shared<adapter::testing::FakeInboundManager>();
  // The real manager, unlike the two fakes above, so routed flows are actually relayed.
  std::shared_ptr<ConnectionManager> connections_ = std::make_shared<ConnectionManager>();
  std::shared_ptr<LoopbackOutbound> loopback_ = std::make_shared<LoopbackOutbound>();
  std::shared_ptr<CountingTracker> tracker_ = std::make_shared<CountingTracker>();
  std::shared_ptr<quorlane::testing::CaptureLogger> logger_ = std::make_shared<quorlane::testing::CaptureLogger>();
  // Null until MakeRouter or MakeRuleRouter has run; the routing helpers use it unchecked.
  std::shared_ptr<Router> router_;
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace quorlane::route::routertest
