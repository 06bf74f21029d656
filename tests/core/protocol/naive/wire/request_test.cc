// The admission checks of a request and where its tunnel goes.
#include "core/protocol/naive/wire/request.h"

#include <gtest/gtest.h>

#include "core/option/base64_bytes.h"

namespace quorlane::naive {
namespace {

// Tables of requests and destination strings are run through CheckRequest, ParseDestination and
// TunnelDestination, and the results are compared field by field. A request passes on its method,
// padding and credentials together; a refusal carries 400 for the first two and 407 for the
// credentials. Basic builds the authorization value that most rows start from.
std::string Basic(const std::string& pair) { return "Basic " + option::EncodeBase64(pair); }

// Each refused row departs from an admitted request in one field only, so the expected status and
// reason have a single possible cause. Keep that when adding rows.
TEST(NaiveRequestTest, AdmitsOnlyPaddedConnectWithAUsersCredentials) {
  // Two entries of one name give it two passwords.
  auth::Authenticator users({{"alice", "one"}, {"alice", "two"}, {"bob", "pw:with:colons"}});
  const std::string alice = Basic("alice:one");
  struct Case {
    const char* name;
    std::string method, padding, authorization;
    int status;  // 0: admitted
    // Holds the user name when status is 0 and the refusal's reason otherwise.
    std::string reason_or_user;
  } cases[] = {
      {"admitted", "CONNECT", "x", alice, 0, "alice"},
      {"second password", "CONNECT", "x", Basic("alice:two"), 0, "alice"},
      {"password holds colons", "CONNECT", "x", Basic("bob:pw:with:colons"), 0, "bob"},
      {"scheme in any case", "CONNECT", "x", "bASIC " + option::EncodeBase64("alice:one"), 0, "alice"},
      {"GET", "GET", "x", alice, 400, "not CONNECT request"},
      {"method is case-sensitive", "connect", "x", alice, 400, "not CONNECT request"},
      {"no padding", "CONNECT", "", alice, 400, "missing naive padding"},
      {"no credentials", "CONNECT", "x", "", 407, "authorization failed"},
      {"wrong password", "CONNECT", "x", Basic("alice:three"), 407, "authorization failed"},
      {"unknown user", "CONNECT", "x", Basic("carol:one"), 407, "authorization failed"},
      {"no colon", "CONNECT", "x", Basic("alice"), 407, "authorization failed"},
      {"not base64", "CONNECT", "x", "Basic !!!", 407, "authorization failed"},
      {"other scheme", "CONNECT", "x", "Bearer " + option::EncodeBase64("alice:one"), 407, "authorization failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckRequest({c.method, c.padding, c.authorization}, users);
    if (c.status == 0) {
      EXPECT_FALSE(got.refusal) << got.refusal->reason;
      EXPECT_EQ(got.user, c.reason_or_user);
    } else {
      // Must be an ASSERT: the next lines dereference the refusal, which is empty for an admitted
      // request.
      ASSERT_TRUE(got.refusal);
      EXPECT_EQ(got.refusal->status, c.status);
      EXPECT_EQ(got.refusal->reason, c.reason_or_user);
    }
  }
}

// A missing port becomes 0. An IPv6 address without brackets is taken whole, so the last group of
// "2001:db8::1" is not read as port 1, and an IPv4-mapped address comes out as plain IPv4.
TEST(NaiveRequestTest, DestinationParsing) {
  struct Case {
    std::string text;
    std::string want;  // Socksaddr::String(), empty when invalid
  } cases[] = {
      {"example.com:443", "example.com:443"},
      {"example.com", "example.com:0"},
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"[2001:db8::1]", "[2001:db8::1]:0"},
      {"2001:db8::1", "[2001:db8::1]:0"},
      {"[::ffff:10.0.0.1]:53", "10.0.0.1:53"},
      {"::ffff:10.0.0.1", "10.0.0.1:0"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseDestination(c.text);
    EXPECT_EQ(got.IsValid() ? got.String() : "", c.want) << c.text;
  }
  // "-connect-authority" first, then the request target, then Host.
  EXPECT_EQ(TunnelDestination("a.test:1", "b.test:2", "c.test:3").String(), "a.test:1");
  // An empty string counts as absent and passes the choice to the next argument.
  EXPECT_EQ(TunnelDestination("", "b.test:2", "c.test:3").String(), "b.test:2");
  EXPECT_EQ(TunnelDestination("", "", "c.test:3").String(), "c.test:3");
}

}  // namespace
}  // namespace quorlane::naive
