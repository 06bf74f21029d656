/*
 * Checks how the tun inbound takes its configuration, from UID range text up to a created inbound.
 * The range test calls ParseRange directly, while the others go through the fixture's Create,
 * which decodes JSON into options and hands them to NewInbound with a test router and a logger
 * that discards its output. Refusals are compared by their whole error text, so a changed wording
 * fails here too. The last test reads the device options back from an inbound that was accepted.
 */
#include "core/protocol/tun/inbound.h"

#include <gtest/gtest.h>

#include "core/common/json/codec.h"
#include "core/log/factory.h"
#include "tests/core/protocol/test_router.h"

namespace quorlane::tun {
namespace {

TEST(TunParseRangeTest, RangesAndTheirFaults) {
  struct Case {
    const char* text;
    const char* error;  // null: accepted
    UIDRange range{};
  };
  // Numbers follow Go's rules for base 0: a leading 0 means octal, so 010 is 8, and an underscore
  // is allowed only with a base prefix, so 0x1_0 is 16 while 1_0 is refused. 99999999999 would fit
  // in 64 bits, so its refusal pins a narrower limit. The ends are not put in order: 5:3 comes
  // back as it is.
  const Case cases[] = {
      {"1000", "missing ':' in range: 1000"},
      {":2000", "missing range start: :2000"},
      {"1000:", "missing range end: 1000:"},
      {"x:2", "parse range start: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"1:99999999999", "parse range end: strconv.ParseUint: parsing \"99999999999\": value out of range"},
      {"1_0:2", "parse range start: strconv.ParseUint: parsing \"1_0\": invalid syntax"},
      {"0x10:0x20", nullptr, {16, 32}},
      {"0o17:0b101", nullptr, {15, 5}},
      {"010:0x1_0", nullptr, {8, 16}},
      {"5:3", nullptr, {5, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRange({c.text});
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, std::vector<UIDRange>{c.range});
    }
  }
}

class TunInboundTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<adapter::Inbound>> Create(const char* text) {
    option::TunInboundOptions options;
    auto value = json::Value::parse(text);
    // A decoding error comes back through the same Result as a refusal by NewInbound, so a case's
    // text may stem from either step.
    if (Error err = json::Decode(value, options, Context::Background())) return err;
    return NewInbound(Context::Background(), router_, logger_, "tun-in", options);
  }

  std::shared_ptr<proxytest::DirectRouter> router_ = std::make_shared<proxytest::DirectRouter>();
  // Must stay declared before logger_, whose initializer uses it.
  std::shared_ptr<log::Factory> factory_ = log::NewNOPFactory();
  adapter::LoggerPtr logger_ = factory_->NewLogger("inbound/tun[tun-in]");
};

TEST_F(TunInboundTest, CreationRefusals) {
  // Some rows also pin the order of the checks: the geoip-x row sets auto_redirect without
  // auto_route, yet the missing rule-set is what gets reported. A UID range may be a single string
  // or a list.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"inet4_address": "10.0.0.1/30", "gso": true})",
       "legacy tun address fields are deprecated in quorlane 1.10.0 and removed in quorlane 1.12.0"},
      {R"({"gso": true})", "GSO option in tun is deprecated in quorlane 1.11.0 and removed in quorlane 1.12.0"},
      {R"({"sniff": true})",
       "legacy inbound fields are deprecated in quorlane 1.11.0 and removed in quorlane 1.13.0, checkout migration: "
       "https://quorlane.invalid/migration/#migrate-legacy-inbound-fields-to-rule-actions"},
      {R"({"include_uid_range": "1000"})", "parse include_uid_range: missing ':' in range: 1000"},
      {R"({"exclude_uid_range": ["1:2", ":3"]})", "parse exclude_uid_range: missing range start: :3"},
      {R"({"route_address_set": "geoip-x", "auto_redirect": true})",
       "parse route_address_set: rule-set not found: geoip-x"},
      {R"({"route_exclude_address_set": "x"})", "parse route_exclude_address_set: rule-set not found: x"},
      {R"({"auto_redirect": true})", "`auto_route` is required by `auto_redirect`"},
      {R"({"auto_redirect": true, "auto_route": true})", "initialize auto-redirect: invalid argument"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto inbound = Create(text);
    ASSERT_FALSE(inbound);
    EXPECT_EQ(inbound.error().Text(), error);
  }
}

TEST_F(TunInboundTest, DefaultsAndAddressSplit) {
  auto created = Create(R"({"address": ["10.7.0.1/30", "fd00:7::1/126"], "domain_strategy": "as_is",
                            "route_exclude_address": "192.168.0.0/16", "udp_timeout": 60,
                            "endpoint_independent_nat": true})");
  ASSERT_TRUE(created) << created.error().Text();
  auto& inbound = static_cast<Inbound&>(**created);
  const auto& tun = inbound.DeviceOptions();
  // The JSON names none of these three, so they are the defaults.
  EXPECT_EQ(tun.mtu, 65535u);
  EXPECT_EQ(tun.table_index, 2022u);
  EXPECT_EQ(tun.rule_index, 9000u);
  // The one mixed address list is split by family, an entry to each side.
  ASSERT_EQ(tun.inet4_address.size(), 1u);
  ASSERT_EQ(tun.inet6_address.size(), 1u);
  EXPECT_EQ(tun.inet6_address[0].bits, 126);
  ASSERT_EQ(tun.inet4_route_exclude_address.size(), 1u);
  EXPECT_TRUE(tun.inet6_route_exclude_address.empty());
  // A bare number in udp_timeout counts as seconds.
  EXPECT_EQ(inbound.UDPTimeout(), std::chrono::seconds(60));
  EXPECT_EQ(inbound.Type(), "tun");
}

}  // namespace
}  // namespace quorlane::tun
