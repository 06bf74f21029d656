// The strict-route filters in a namespace of the test's own: a table left by
// an earlier run is replaced, not doubled, an interface name that nft's own
// syntax would misread stays a name, and Close removes the table.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/nftables.h"
#include "tests/support/netns.h"

namespace corvane::platform {
namespace {

std::string Output(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(StrictRouteFilterTest, ReplacesOldTableAndRemovesItsOwn) {
  REQUIRE_NETNS();
  // Quotes and braces are allowed in Linux interface names.
  const StrictRouteRules rules{"tun\"x}", 0x2024, true};
  auto stale = StrictRouteFilter::Install(rules);
  ASSERT_TRUE(stale) << stale.error().Text();
  auto filter = StrictRouteFilter::Install(rules);
  ASSERT_TRUE(filter) << filter.error().Text();
  const std::string ruleset = Output("nft list ruleset");
  EXPECT_EQ(Count(ruleset, "table inet corvane_"), 1u) << ruleset;
  EXPECT_EQ(Count(ruleset, "th dport 53 drop"), 1u) << ruleset;
  EXPECT_EQ(Count(ruleset, "meta mark 0x00002024 accept"), 1u) << ruleset;
  EXPECT_EQ(Count(ruleset, "meta nfproto ipv6 drop"), 1u) << ruleset;
  EXPECT_EQ(Count(ruleset, "oifname \"tun\"x}\" accept"), 1u) << ruleset;

  EXPECT_FALSE((*filter)->Close());
  EXPECT_EQ(Output("nft list tables").find("corvane_"), std::string::npos);
  // A table that is gone already is reported, not hidden.
  EXPECT_TRUE((*stale)->Close());
}

}  // namespace
}  // namespace corvane::platform
