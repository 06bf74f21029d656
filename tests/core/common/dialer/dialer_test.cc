// The dialer factory: detours resolved once with their kept errors, chains
// of detours down to a real loopback peer, the default-outbound dialer, and
// the resolver choice with its errors and deprecation reports.
#include <gtest/gtest.h>

#include <map>

#include "core/adapter/dns.h"
#include "core/adapter/network_manager.h"
#include "core/common/service/registry.h"
#include "core/experimental/deprecated/manager.h"
#include "core/protocol/direct/outbound.h"
#include "core/transport/dialer/detour.h"
#include "core/transport/dialer/dialer.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/support/registry_context.h"

namespace quorlane::dialer {
namespace {

namespace asio = boost::asio;
using network::Socksaddr;

// Records what it is asked to dial and dials through `next` when set.
class RecordingOutbound : public adapter::Outbound {
 public:
  // With a null next, a dial ends in the error "dialed <tag>", so the error text alone tells a
  // test which outbound was reached. With next set, the answer is whatever that dialer returns.
  RecordingOutbound(std::string tag, network::DialerPtr next = nullptr)
      : tag_(std::move(tag)), next_(std::move(next)) {}
  std::string Type() const override { return "recording"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      Socksaddr destination) override {
    // Recorded before the call moves on, so an attempt that later fails still leaves its entry;
    // the strings are moved from after that.
    dialed.push_back(destination.String());
    if (!next_) co_return Error::New("dialed " + tag_);
    co_return co_await next_->DialContext(std::move(ctx), std::move(network), std::move(destination));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, Socksaddr destination) override {
    dialed.push_back(destination.String());
    co_return Error::New("listened " + tag_);
  }
  std::vector<std::string> dialed;

 private:
  std::string tag_;
  network::DialerPtr next_;
};

// Being both a recording outbound and a DirectDialer that reports itself empty, one object serves
// both outcomes: refused as a detour, or, where the refusal does not apply, reached and answering
// "dialed direct".
class EmptyDirect final : public RecordingOutbound, public DirectDialer {
 public:
  using RecordingOutbound::RecordingOutbound;
  bool IsEmpty() const override { return true; }
};

// Tests write to the public map and default_ directly, and each lookup reads their present state.
// A tag added or a default swapped between two calls is therefore seen by the next lookup, which
// is what lets the tests tell a kept resolution from a fresh one.
class FakeOutboundManager final : public adapter::OutboundManager {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Create(const Context&, adapter::RouterPtr, adapter::LoggerPtr, const std::string&, const std::string&,
               std::shared_ptr<option::AnyOptions>) override {
    return Error::New("unused");
  }
  adapter::OutboundPtr Default() const override { return default_; }
  adapter::OutboundPtr Outbound(const std::string& tag) const override {
    auto it = outbounds.find(tag);
    // An unknown tag gives null and leaves the map unchanged.
    return it == outbounds.end() ? nullptr : it->second;
  }
  std::vector<adapter::OutboundPtr> Outbounds() const override { return {}; }
  Error Remove(const std::string&) override { return {}; }

  std::map<std::string, adapter::OutboundPtr> outbounds;
  adapter::OutboundPtr default_;
};

class FakeTransport final : public adapter::DNSTransport {
 public:
  explicit FakeTransport(std::string tag) : tag_(std::move(tag)) {}
  std::string Type() const override { return "fake"; }
  std::string Tag() const override { return tag_; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }

 private:
  std::string tag_;
};

class FakeTransportManager final : public adapter::DNSTransportManager {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Create(const Context&, adapter::LoggerPtr, const std::string&, const std::string&,
               std::shared_ptr<option::AnyOptions>) override {
    return Error::New("unused");
  }
  // The first transport added is the default, and an empty list gives null. The cases with no
  // server depend on that null.
  adapter::DNSTransportPtr Default() const override { return transports.empty() ? nullptr : transports.front(); }
  adapter::DNSTransportPtr Transport(const std::string& tag) const override {
    for (const auto& t : transports)
      if (t->Tag() == tag) return t;
    return nullptr;
  }
  std::vector<adapter::DNSTransportPtr> Transports() const override { return transports; }
  Error Remove(const std::string&) override { return {}; }
  std::vector<adapter::DNSTransportPtr> transports;
};

class FakeNetworkManager final : public adapter::NetworkManager {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  adapter::NetworkOptions DefaultOptions() const override { return defaults; }
  adapter::NetworkOptions defaults;
};

class CollectedNotes final : public deprecated::Manager {
 public:
  // Keeps just the names, in the order reported and with repeats, so comparing the whole vector
  // also catches a note reported twice.
  void ReportDeprecated(deprecated::Note note) override { names.push_back(note.name); }
  std::vector<std::string> names;
};

class DialerFactoryTest : public ::testing::Test {
 protected:
  DialerFactoryTest() {
    // Registered under the interface type, while the fixture keeps the concrete pointer to the
    // same object. A test can thus change the outbounds after a dialer has been built from ctx_.
    service::Register<adapter::OutboundManager>(ctx_, outbounds_);
    service::Register<deprecated::Manager>(ctx_, notes_);
  }
  Result<network::ConnPtr> Dial(network::Dialer& dialer, Socksaddr destination) {
    // The lambda captures by reference, which is sound because Await hands back the finished
    // result before this frame ends.
    return nettest::Await(io_, [&]() -> network::Task<Result<network::ConnPtr>> {
      co_return co_await dialer.DialContext(ctx_, "tcp", destination);
    });
  }
  DialerBuildOptions Detour(std::string tag) {
    DialerBuildOptions build;
    build.context = ctx_;
    build.dialer_options.detour = std::move(tag);
    return build;
  }

  testutil::RegistryContext ctx_;
  std::shared_ptr<FakeOutboundManager> outbounds_ = std::make_shared<FakeOutboundManager>();
  std::shared_ptr<CollectedNotes> notes_ = std::make_shared<CollectedNotes>();
  // Declared last and so destroyed first, before the managers and the registry that a coroutine
  // may have used.
  nettest::IoThread io_;
};

TEST_F(DialerFactoryTest, DetourErrorsAreKept) {
  struct Case {
    const char* name;
    const char* tag;
    bool legacy;
    const char* error;  // empty: the call reaches the outbound
  };
  // Both "direct" cases share this outbound; only the legacy flag decides between refusal and a
  // dial that reaches it.
  outbounds_->outbounds["direct"] = std::make_shared<EmptyDirect>("direct");
  const Case cases[] = {
      {"unknown tag", "missing", false, "outbound detour not found: missing"},
      {"empty direct", "direct", false, "detour to an empty direct outbound makes no sense"},
      {"empty direct for a legacy DNS detour", "direct", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto build = Detour(c.tag);
    build.legacy_dns_detour = c.legacy;
    // Building succeeds even for a tag that cannot be used. The fault shows up only when the
    // detour is resolved, by a dial or by InitializeDetour.
    auto dialer = NewWithOptions(build);
    ASSERT_TRUE(dialer.ok()) << dialer.error().Text();
    // The second attempt must give the same text as the first, since the error of the one
    // resolution is kept and returned again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto conn = Dial(**dialer, Socksaddr(asio::ip::make_address("127.0.0.1"), 80));
      ASSERT_FALSE(conn.ok());
      // An empty expected error means that the detour was accepted. The dial still fails, but with
      // the recording outbound's own "dialed direct", which proves that it got there.
      EXPECT_EQ(conn.error().Text(), *c.error ? c.error : "dialed direct");
    }
    // Asked after the dials, this reports the outcome they already settled. A default Error
    // converts to false, so success is mapped to the empty string for the comparison.
    Error init = InitializeDetour(dialer->get());
    EXPECT_EQ(init ? init.Text() : "", c.error);
  }
  // A resolution is never retried: the tag added later stays unknown.
  auto late = NewWithOptions(Detour("late"));
  ASSERT_TRUE(late.ok());
  // This first call settles the resolution as failed; it has to come before the tag is added, or
  // the lookup would succeed.
  EXPECT_TRUE(InitializeDetour(late->get()));
  outbounds_->outbounds["late"] = std::make_shared<RecordingOutbound>("late");
  EXPECT_EQ(InitializeDetour(late->get()).Text(), "outbound detour not found: late");

  auto bare = Detour("direct");
  // A registry without any outbound manager is refused while building, unlike an unknown tag,
  // which waits for the first use.
  bare.context = service::ContextWithRegistry(Context::Background());
  auto missing = NewWithOptions(bare);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "missing outbound manager");
}

// The direct outbound tells the detour dialer whether it was given any
// dial setting; through one without any, a detour makes no sense.
TEST_F(DialerFactoryTest, DetourThroughTheDirectOutboundNeedsADialSetting) {
  struct Case {
    const char* name;
    option::DirectOutboundOptions options;
    bool refused;
  };
  option::DirectOutboundOptions timeout;
  timeout.connect_timeout.value = std::chrono::seconds(1);
  option::DirectOutboundOptions no_fragment;
  // An explicit false still counts as a dial setting: what matters is that the option was given,
  // not its value.
  no_fragment.udp_fragment = false;
  const Case cases[] = {
      {"no setting", {}, true}, {"connect_timeout", timeout, false}, {"udp_fragment", no_fragment, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto direct = direct::NewOutbound(ctx_, nullptr, std::make_shared<testing::CaptureLogger>(), "direct", c.options);
    ASSERT_TRUE(direct.ok()) << direct.error().Text();
    // Replaces the outbound of the previous round under the same tag. The dialer below must be new
    // each time as well, because a resolved detour keeps its outcome.
    outbounds_->outbounds["direct"] = *direct;
    auto dialer = NewWithOptions(Detour("direct"));
    ASSERT_TRUE(dialer.ok());
    Error err = InitializeDetour(dialer->get());
    EXPECT_EQ(err ? err.Text() : "", c.refused ? "detour to an empty direct outbound makes no sense" : "");
  }
}

// A detour dialer does not keep the outbound manager alive: the manager
// owns the outbound that owns the dialer.
TEST_F(DialerFactoryTest, DetourDialerDoesNotHoldItsManager) {
  // A registry of its own, so that the test controls each reference to the manager it creates.
  Context ctx = service::ContextWithRegistry(Context::Background());
  auto manager = std::make_shared<FakeOutboundManager>();
  service::Register<adapter::OutboundManager>(ctx, manager);
  manager->outbounds["next"] = std::make_shared<RecordingOutbound>("next");
  DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options.detour = "next";
  auto dialer = NewWithOptions(build);
  ASSERT_TRUE(dialer.ok());
  // The detour has not been resolved at this point, so the test covers a dialer that has been
  // built but never used.
  std::weak_ptr<FakeOutboundManager> weak = manager;
  // Overwrites the registry's reference with null. Without this the registry would keep the
  // manager alive and the weak pointer could not expire, whatever the dialer held.
  service::Register<adapter::OutboundManager>(ctx, nullptr);
  manager.reset();
  EXPECT_TRUE(weak.expired());
  // The dialer outlives the manager and answers with an error rather than reaching for it. The
  // text equals that of a build without a manager.
  EXPECT_EQ(InitializeDetour(dialer->get()).Text(), "missing outbound manager");
}

// Two detours deep down to a default dialer and a real peer; the domain of
// an outbound with a detour and no resolver reaches the detour unresolved.
TEST_F(DialerFactoryTest, DetourChainReachesLoopbackPeer) {
  // The chain is put together from the far end, since each outbound takes its next dialer in the
  // constructor. A dial then runs dialer, first, to_second, second, bottom, peer.
  auto bottom = NewWithOptions(ctx_, option::DialerOptions{}, false);
  ASSERT_TRUE(bottom.ok()) << bottom.error().Text();
  auto second = std::make_shared<RecordingOutbound>("second", *bottom);
  outbounds_->outbounds["second"] = second;
  auto to_second = NewWithOptions(Detour("second"));
  ASSERT_TRUE(to_second.ok());
  auto first = std::make_shared<RecordingOutbound>("first", *to_second);
  outbounds_->outbounds["first"] = first;

  auto build = Detour("first");
  // Asks for resolution with no resolver configured. With a detour set this must neither fail the
  // build nor touch the domain, as the last dial of this test checks.
  build.resolve_destination = true;
  auto dialer = NewWithOptions(build);
  ASSERT_TRUE(dialer.ok()) << dialer.error().Text();
  EXPECT_FALSE(InitializeDetour(dialer->get()));
  // Upstream names the nearest hop, not the end of the chain: first, although the connection is
  // made by bottom.
  EXPECT_EQ((*dialer)->Upstream(), first.get());

  nettest::PosixListener listener;
  auto conn = Dial(**dialer, listener.addr());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  int peer = listener.Accept();
  EXPECT_GE(peer, 0);
  // Comparing whole vectors shows that each hop was asked exactly once and was given the address
  // unchanged.
  EXPECT_EQ(first->dialed, std::vector<std::string>{listener.addr().String()});
  EXPECT_EQ(second->dialed, std::vector<std::string>{listener.addr().String()});
  // The connection is closed and released inside a coroutine on io_, and Run returns before the
  // peer's descriptor is closed.
  io_.Run([&]() -> network::Task<void> {
    (void)(*conn)->Close();
    conn->reset();
    co_return;
  });
  ::close(peer);

  auto named = Dial(**dialer, Socksaddr::FromFqdn("example.com", 443));
  ASSERT_FALSE(named.ok());
  // The error comes from bottom, the only dialer here that would need an address. Both recorders
  // hold the name with its port, so no hop above it resolved or rewrote it.
  EXPECT_EQ(named.error().Text(), "domain not resolved");
  EXPECT_EQ(first->dialed.back(), "example.com:443");
  EXPECT_EQ(second->dialed.back(), "example.com:443");
}

TEST_F(DialerFactoryTest, DefaultOutboundDialerFollowsTheDefault) {
  auto dialer = NewDefaultOutboundDialer(ctx_);
  auto a = std::make_shared<RecordingOutbound>("a");
  auto b = std::make_shared<RecordingOutbound>("b");
  outbounds_->default_ = a;
  EXPECT_EQ(Dial(*dialer, Socksaddr::FromFqdn("x", 1)).error().Text(), "dialed a");
  EXPECT_EQ(dialer->Upstream(), a.get());
  // The same dialer object is used again after the swap. It must ask the manager on each dial, and
  // Upstream must follow too, rather than keep the outbound found first.
  outbounds_->default_ = b;
  EXPECT_EQ(Dial(*dialer, Socksaddr::FromFqdn("x", 1)).error().Text(), "dialed b");
  EXPECT_EQ(dialer->Upstream(), b.get());
}

TEST_F(DialerFactoryTest, ResolverChoice) {
  struct Case {
    const char* name;
    // Number of fake transports, tagged dns1, dns2 and so on; 0 leaves the transport manager
    // empty.
    int servers;
    const char* default_resolver;
    std::function<void(DialerBuildOptions&)> set;
    const char* error;  // empty: built
    // The deprecation names expected, in order; an empty list means that nothing may be reported.
    std::vector<std::string> notes;
  };
  // The tag is captured by value, so the returned setter stays valid after this lambda returns;
  // the pointer refers to a string literal.
  auto named = [](const char* tag) {
    return [tag](DialerBuildOptions& b) {
      option::DomainResolveOptions resolver;
      resolver.server = tag;
      b.dialer_options.domain_resolver = resolver;
    };
  };
  const Case cases[] = {
      {"named server", 2, "", named("dns1"), "", {}},
      {"named server unknown", 2, "", named("nope"), "domain resolver not found: nope", {}},
      {"named, looked up at the first dial",
       0,
       "",
       [&](DialerBuildOptions& b) {
         named("nope")(b);
         // Moves the lookup to the first dial, so the same unknown name that fails in the case
         // above now builds.
         b.lazy_resolver_lookup = true;
       },
       "",
       {}},
      {"none named, lazy",
       1,
       "",
       [](DialerBuildOptions& b) { b.lazy_resolver_lookup = true; },
       "missing domain resolver for domain server address",
       {}},
      {"default resolver", 2, "dns1", [](DialerBuildOptions&) {}, "", {}},
      {"default resolver unknown",
       2,
       "gone",
       [](DialerBuildOptions&) {},
       "default domain resolver not found: gone",
       {}},
      {"one server", 1, "", [](DialerBuildOptions&) {}, "", {}},
      {"two servers", 2, "", [](DialerBuildOptions&) {}, "", {"missing-domain-resolver"}},
      {"two servers, resolver required",
       2,
       "",
       [](DialerBuildOptions& b) { b.require_resolver = true; },
       "missing domain resolver for domain server address",
       {}},
      {"legacy strategy under an as-is resolver",
       2,
       "",
       [&](DialerBuildOptions& b) {
         named("dns1")(b);
         b.dialer_options.domain_strategy = option::DomainStrategy::kPreferIPv6;
       },
       "",
       {"legacy-domain-strategy-options"}},
      {"legacy strategy without a resolver",
       1,
       "",
       [](DialerBuildOptions& b) { b.dialer_options.domain_strategy = option::DomainStrategy::kIPv4Only; },
       "",
       {"legacy-domain-strategy-options"}},
      {"detour without resolver is not resolved",
       0,
       "",
       [](DialerBuildOptions& b) {
         // No outbound "x" is registered, yet the build succeeds, because the detour's tag is not
         // looked up until first use.
         b.dialer_options.detour = "x";
         b.lazy_resolver_lookup = true;
       },
       "",
       {}},
      {"resolved through the detour",
       0,
       "",
       [](DialerBuildOptions& b) {
         b.dialer_options.detour = "x";
         b.lazy_resolver_lookup = true;
         // The one difference from the case above. Resolution now takes place on this side of the
         // detour, so a resolver is needed again, and none is there.
         b.resolve_through_detour = true;
       },
       "missing domain resolver for domain server address",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry per case keeps the servers, the default resolver and the collected notes of
    // one case out of the next.
    auto ctx = service::ContextWithRegistry(Context::Background());
    auto transports = std::make_shared<FakeTransportManager>();
    for (int i = 1; i <= c.servers; ++i)
      transports->transports.push_back(std::make_shared<FakeTransport>("dns" + std::to_string(i)));
    auto network = std::make_shared<FakeNetworkManager>();
    network->defaults.domain_resolver = c.default_resolver;
    auto notes = std::make_shared<CollectedNotes>();
    service::Register<adapter::DNSTransportManager>(ctx, transports);
    service::Register<adapter::NetworkManager>(ctx, network);
    service::Register<adapter::OutboundManager>(ctx, outbounds_);
    service::Register<deprecated::Manager>(ctx, notes);
    DialerBuildOptions build;
    build.context = ctx;
    build.resolve_destination = true;
    // Runs after the common fields are set, so a case has the last word on any of them.
    c.set(build);
    auto dialer = NewWithOptions(build);
    // Failed and successful builds are checked for notes alike: "two servers, resolver required"
    // must fail without also reporting the deprecation that "two servers" does.
    EXPECT_EQ(dialer.ok() ? "" : dialer.error().Text(), c.error);
    EXPECT_EQ(notes->names, c.notes);
  }
}

}  // namespace
}  // namespace quorlane::dialer
