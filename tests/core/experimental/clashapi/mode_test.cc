/*
 * Checks how clash modes are collected from the rules, how a controller settles on its first mode
 * and how it switches later. The collecting test fills an options tree and passes it to
 * CalculateClashModeList. The mode tests build a server through testing::NewCore and read Mode and
 * ModeList back; a refused server shows as an empty `core.server`, so they assert it before use.
 * Switches are also watched through a subscriber set as the update hook. A last table covers which
 * hosts count as loopback.
 */
#include <gtest/gtest.h>

#include "core/experimental/clashapi/mode_list.h"
#include "tests/core/experimental/clashapi/fixture.h"

namespace quorlane::clashapi {
namespace {

using Modes = std::vector<std::string>;

// `type` and the filled member belong together: "default" goes with `default_options`, "logical"
// with `logical_options`.
option::Rule DefaultRule(std::string mode) {
  option::Rule rule;
  rule.type = "default";
  rule.default_options.clash_mode = std::move(mode);
  return rule;
}

option::DNSRule DefaultDNSRule(std::string mode) {
  option::DNSRule rule;
  rule.type = "default";
  rule.default_options.clash_mode = std::move(mode);
  return rule;
}

TEST(ClashModeList, CollectsRouteThenDNSRulesToAnyDepth) {
  struct Case {
    const char* name;
    Modes route;
    Modes nested;  // inside a logical rule inside a logical rule
    Modes dns;
    Modes want;
  };
  // Custom modes sort by byte, so "Proxy" comes before "global", which is custom because only the
  // exact "Global" is built in. The built-in ones keep a fixed order: "Direct" is met first, in
  // the route rules, but "Rule" still precedes it.
  const Case cases[] = {
      {"none", {}, {}, {}, {}},
      {"custom sorted before the built-in ones",
       {"global", "Direct"},
       {},
       {"Proxy", "Rule"},
       {"Proxy", "global", "Rule", "Direct"}},
      {"repeats and empty values dropped",
       {"Zed", "", "Zed", "Global"},
       {"Alpha"},
       {"Global", "Zed"},
       {"Alpha", "Zed", "Global"}},
      {"nested logical rules", {}, {"Direct", "Inner"}, {}, {"Inner", "Direct"}},
  };
  for (const auto& c : cases) {
    option::Options options;
    options.route.emplace();
    for (const auto& m : c.route) options.route->rules.push_back(DefaultRule(m));
    if (!c.nested.empty()) {
      option::Rule inner;
      inner.type = "logical";
      for (const auto& m : c.nested) inner.logical_options.rules.push_back(DefaultRule(m));
      option::Rule outer;
      outer.type = "logical";
      // push_back copies the rule, so `inner` must be complete here, and `outer` before it joins
      // the route.
      outer.logical_options.rules.push_back(inner);
      options.route->rules.push_back(outer);
    }
    // Rows without DNS modes leave the whole section unset, which covers options that have no DNS
    // part.
    if (!c.dns.empty()) {
      options.dns.emplace();
      for (const auto& m : c.dns) options.dns->rules.push_back(DefaultDNSRule(m));
    }
    EXPECT_EQ(CalculateClashModeList(options), c.want) << c.name;
  }
}

TEST(ClashMode, InitialModeJoinsTheList) {
  struct Case {
    std::string default_mode;
    Modes list;
    std::string want_mode;
    Modes want_list;
  };
  // "global" is not in the list letter for letter, so it is put in front even though "Global" is
  // there. With no default mode the server starts in "Rule".
  const Case cases[] = {
      {"", {}, "Rule", {"Rule"}},
      {"global", {"Rule", "Global"}, "global", {"global", "Rule", "Global"}},
      {"Global", {"Rule", "Global"}, "Global", {"Rule", "Global"}},
  };
  for (const auto& c : cases) {
    option::ClashAPIOptions options;
    options.default_mode = c.default_mode;
    options.ModeList = c.list;
    auto core = testing::NewCore(options);
    ASSERT_TRUE(core.server);
    EXPECT_EQ(core.server->Mode(), c.want_mode);
    EXPECT_EQ(core.server->ModeList(), c.want_list);
  }
}

TEST(ClashMode, RetiredOptionsRefuseCreation) {
  option::ClashAPIOptions options;
  options.store_selected = true;
  auto core = testing::NewCore(options);
  EXPECT_FALSE(core.server);
  // NewCore drops the error and leaves only an empty server, so the creation is repeated directly
  // to read the text.
  auto made = Server::New(core.ctx, core.logs, options);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Text(),
            "cache_file and related fields in Clash API is deprecated in quorlane 1.8.0, use experimental.cache_file "
            "instead.");
}

// Each step: the mode asked for, the mode after it, whether the hook heard of it.
TEST(ClashMode, SetModePicksTheListedFormAndNotifiesChangesOnly) {
  option::ClashAPIOptions options;
  options.ModeList = {"Rule", "Global", "Direct", "Ǆirekt", "Straße", "Ωmega", "Kern"};
  auto core = testing::NewCore(options);
  ASSERT_TRUE(core.server);
  auto hook = std::make_shared<observable::EventSubscriber<std::monostate>>(1);
  core.server->SetModeUpdateHook(hook);
  struct Step {
    std::string ask;
    std::string want;
    bool notified;
  };
  // The steps share one server and build on each other. Matching folds one character to one: "ẞ"
  // finds "ß" and the Kelvin sign finds "K", but "STRASSE" would need two letters for one "ß", so
  // the mode stays "Kern".
  const Step steps[] = {
      {"GLOBAL", "Global", true},
      {"Global", "Global", false},
      {"Proxy", "Global", false},
      {"direct", "Direct", true},
      {"", "Direct", false},
      // Letter case of every script, one character at a time.
      {"ǆirekt", "Ǆirekt", true},
      {"ǅIREKT", "Ǆirekt", false},
      {"STRAẞE", "Straße", true},
      {"ωMEGA", "Ωmega", true},
      {"ΩMEGA", "Ωmega", false},
      {"\u212Aern", "Kern", true},
      {"STRASSE", "Kern", false},
  };
  for (const auto& s : steps) {
    core.server->SetMode(s.ask);
    EXPECT_EQ(core.server->Mode(), s.want) << s.ask;
    // TryNext also empties the one-slot subscriber, so a notice from one step cannot be counted in
    // the next.
    EXPECT_EQ(hook->TryNext().has_value(), s.notified) << s.ask;
  }
}

TEST(ClashMode, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.8.9.1", true}, {"::1", true}, {"::ffff:127.0.0.1", true}, {"localhost", true},
      {"", false},         {"0.0.0.0", false},  {"::", false}, {"192.168.1.2", false},     {"example.com", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(IsLoopbackHost(host), want) << host;
}

}  // namespace
}  // namespace quorlane::clashapi
