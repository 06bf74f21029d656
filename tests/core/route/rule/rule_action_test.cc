// Rule actions: text forms of every kind, and the reject action's flood
// rule with an injected clock.
#include <gtest/gtest.h>

#include "core/adapter/rule.h"
#include "core/log/factory.h"
#include "core/route/rule/rule_action.h"
#include "tests/core/route/rule/rule_test_util.h"

namespace quorlane::rule {
namespace {

using testing::DecodeAs;

TEST(RuleAction, TextForms) {
  // Points the expected texts pin down: an IPv6 override loses its brackets, a plain number for
  // fallback_delay counts nanoseconds (300000000 prints as 300ms), udp_timeout shows only its name
  // and not its value, and a client subnet given as a bare address gains /32. Bypass keeps its
  // parentheses when empty, while reject, sniff and resolve drop theirs.
  struct Case {
    const char* rule;
    const char* want;
  } cases[] = {
      {R"({"outbound":"p"})", "route(p)"},
      {R"({"outbound":"p","override_address":"[::1]","override_port":53})",
       "route(p,override-address=::1,override-port=53)"},
      {R"({"action":"route-options","fallback_delay":300000000})", "route-options(fallback-delay=300ms)"},
      {R"({"action":"route-options","udp_timeout":"1m"})", "route-options(udp-timeout)"},
      {R"({"action":"route-options","network_strategy":"hybrid","udp_connect":true,"tls_fragment":true,
         "tls_fragment_fallback_delay":"1.5s"})",
       "route-options(network-strategy=hybrid,udp-connect,tls-fragment,tls-fragment-fallback-delay=1.5s)"},
      {R"({"action":"bypass"})", "bypass()"},
      {R"({"action":"bypass","outbound":"o","override_port":1})", "bypass(o,override-port=1)"},
      {R"({"action":"reject"})", "reject"},
      {R"({"action":"reject","method":"drop"})", "reject(drop)"},
      {R"({"action":"hijack-dns"})", "hijack-dns"},
      {R"({"action":"sniff"})", "sniff"},
      {R"({"action":"sniff","sniffer":["tls","http"],"timeout":"1s"})", "sniff(tls,http,1s)"},
      {R"({"action":"sniff","timeout":"500ms"})", "sniff(500ms)"},
      {R"({"action":"resolve"})", "resolve"},
      {R"({"action":"resolve","server":"s","strategy":"ipv4_only","disable_cache":true,"rewrite_ttl":5,
         "client_subnet":"1.2.3.4"})",
       "resolve(s,ipv4_only,disable_cache,rewrite_ttl=5,client_subnet=1.2.3.4/32)"},
  };
  const Context ctx = option::testing::SectionContext();
  for (const auto& c : cases) {
    auto options = DecodeAs<option::Rule>(ctx, c.rule);
    ASSERT_TRUE(options) << c.rule << ": " << options.error().Text();
    // Only the action part is built, from the rule's default options, so rules with no match
    // conditions will do here.
    auto action = NewRuleAction(ctx, nullptr, options->default_options);
    ASSERT_TRUE(action) << c.rule;
    EXPECT_EQ((*action)->String(), c.want) << c.rule;
  }
  // DNS actions write option names with hyphens (disable-cache, rewrite-ttl), unlike the resolve
  // action above, which prints the same settings with underscores. The two tables must not be
  // unified.
  struct DNSCase {
    const char* rule;
    const char* want;
  } dns_cases[] = {
      {R"({"server":""})", "route()"},
      {R"({"server":"s","strategy":"ipv6_only","disable_cache":true,"rewrite_ttl":9,"client_subnet":"10.0.0.0/8"})",
       "route(s,disable-cache,rewrite-ttl=9,client-subnet=10.0.0.0/8)"},
      {R"({"action":"route-options","disable_cache":true})", "route-options(disable-cache)"},
      {R"({"action":"reject","method":"reply"})", "reject(reply)"},
      {R"({"action":"predefined","rcode":"NXDOMAIN"})", "predefined(NXDOMAIN)"},
  };
  for (const auto& c : dns_cases) {
    auto options = DecodeAs<option::DNSRule>(ctx, c.rule);
    ASSERT_TRUE(options) << c.rule << ": " << options.error().Text();
    // Unlike NewRuleAction, this returns the action pointer itself, so it is dereferenced once and
    // null is the failure.
    auto action = NewDNSRuleAction(nullptr, options->default_options);
    ASSERT_TRUE(action) << c.rule;
    EXPECT_EQ(action->String(), c.want) << c.rule;
  }
}

// Lives at namespace scope so that the captureless lambda used as the action's clock can read it
// while the test moves it.
std::chrono::steady_clock::time_point fake_now;

TEST(RuleAction, RejectFloodTurnsIntoDrop) {
  auto reject = std::make_shared<adapter::RuleActionReject>();
  reject->now = [] { return fake_now; };
  // Starting an hour past the epoch keeps a look back of 30 s on the positive side of the clock.
  fake_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  auto is_drop = [](const Error& e) { return e.Is(adapter::ErrDropByRule()); };
  // Fifty refusals 100 ms apart cover 0 to 4.9 s, and the clock stands at 5.0 s afterwards. All
  // fifty therefore still count when the next call comes.
  for (int i = 0; i < 50; ++i) {
    Error err = reject->RejectError(nullptr);
    // The error carries both a kind (rejected) and a cause (reset or drop). The text shows only
    // the kind, so callers must test the cause with Is.
    ASSERT_TRUE(adapter::IsRejected(err)) << i;
    ASSERT_TRUE(err.Is(adapter::ErrResetByRule())) << i;
    EXPECT_EQ(err.Text(), "rejected");
    fake_now += std::chrono::milliseconds(100);
  }
  EXPECT_TRUE(is_drop(reject->RejectError(nullptr)));  // the 51st within 30 s
  // Still at the same instant: once over the limit, the drops continue for as long as the window
  // stays full.
  EXPECT_TRUE(is_drop(reject->RejectError(nullptr)));
  // Once the early stamps are older than 30 s, resets come back.
  fake_now += std::chrono::seconds(31);
  // The clock is now 36 s past the start, so even the last reset, at 4.9 s, is 31.1 s old and the
  // count begins afresh.
  EXPECT_TRUE(reject->RejectError(nullptr).Is(adapter::ErrResetByRule()));

  // Sixty calls in a row would pass the limit of fifty, so getting resets throughout shows that
  // the flag turns the switch to drop off. The clock is not replaced here.
  auto no_drop = std::make_shared<adapter::RuleActionReject>();
  no_drop->no_drop = true;
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(no_drop->RejectError(nullptr).Is(adapter::ErrResetByRule()));
  auto drop = std::make_shared<adapter::RuleActionReject>();
  // With the drop method the very first refusal is a drop; no flood is needed.
  drop->method = adapter::RejectMethod::kDrop;
  EXPECT_TRUE(is_drop(drop->RejectError(nullptr)));
  auto reply = std::make_shared<adapter::RuleActionReject>();
  reply->method = adapter::RejectMethod::kReply;
  // The reply method yields an empty error, so a caller cannot treat this action's result as a
  // refusal by default.
  EXPECT_FALSE(reply->RejectError(nullptr));
}

TEST(RuleAction, RefusalsFoundAnywhereInTheChain) {
  Error rejected = adapter::RejectedError(adapter::ErrDropByRule());
  // The refusal sits second in a join, beneath a wrapper, so the search must go through both
  // layers and past an unrelated sibling to find it.
  Error wrapped = Wrap("open connection", Join({Error::New("other"), rejected}));
  EXPECT_TRUE(adapter::IsRejected(wrapped));
  EXPECT_TRUE(wrapped.Is(adapter::ErrDropByRule()));
  // Rejected and bypassed are separate kinds: finding one in the chain must not report the other.
  EXPECT_FALSE(adapter::IsBypassed(wrapped));
  Error bypassed = Wrap("route", adapter::BypassedError(adapter::ErrBypassByRule()));
  EXPECT_TRUE(adapter::IsBypassed(bypassed));
  EXPECT_EQ(adapter::BypassedError(adapter::ErrBypassByRule()).Text(), "bypassed");
}

}  // namespace
}  // namespace quorlane::rule
