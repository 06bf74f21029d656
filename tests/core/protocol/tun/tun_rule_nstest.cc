// The TUN device's routing rule in a namespace of the test's own: a rule
// left by a run that ended without closing does not stop the next start,
// and Close leaves no rule behind.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/tun.h"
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

TEST(TunRoutingRuleTest, StaleRuleFromACrashedRunIsReplaced) {
  REQUIRE_NETNS();
  ASSERT_EQ(std::system("ip -4 rule add priority 9000 table 2022"), 0);
  TunOptions options;
  options.name = "qtunrule0";
  options.inet4_address = {{boost::asio::ip::make_address("172.19.0.1"), 30}};
  options.auto_route = true;
  auto device = TunDevice::Open(options);
  ASSERT_TRUE(device) << device.error().Text();
  ASSERT_FALSE((*device)->Start()) << "start over a stale rule";
  EXPECT_EQ(Count(Output("ip -4 rule show"), "lookup 2022"), 1u) << Output("ip -4 rule show");
  EXPECT_FALSE((*device)->Close());
  EXPECT_EQ(Count(Output("ip -4 rule show"), "lookup 2022"), 0u) << Output("ip -4 rule show");
}

}  // namespace
}  // namespace corvane::platform
