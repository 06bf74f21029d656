// Records whose written form differs from what was read, or depends on
// whether a key was present.
#include <gtest/gtest.h>

#include "core/option/services.h"
#include "core/protocol/mixed/options/mixed.h"
#include "tests/core/option/records/record_test_util.h"

namespace quorlane::option {
namespace {

using testing::ReadEntry;
using testing::WrittenEntry;

// Reads one entry and writes it back; the error text when it does not read.
std::string RoundTrip(const char* list, const char* entry) {
  auto r = ReadEntry(list, entry);
  // Returned as text and not asserted, so that an entry that does not read shows up as a mismatch
  // in the caller's comparison and the other cases still run.
  if (!r.ok()) return "error: " + r.error().Text();
  return WrittenEntry(*r, list);
}

// Pairs of cases show where presence matters. An empty "packet_encoding" survives for VLESS but is
// dropped for VMess, so the two records must not share one way of writing that key. Likewise an
// absent "servers" of the management API is written as null, while the absent list of users of an
// inbound is simply left out.
TEST(ComponentRecords, WrittenFormsOfKeysThatDependOnPresence) {
  struct Case {
    const char* name;
    const char* list;
    const char* entry;
    // The whole entry after writing, including keys that the input never had, such as
    // "server_port":0 for a bare Shadowsocks outbound.
    const char* written;
  } cases[] = {
      {"user keys in any letter case come back capitalised", "inbounds",
       R"({"type":"mixed","users":[{"username":"u","password":"p"},{"USERNAME":"v"}]})",
       R"({"type":"mixed","users":[{"Username":"u","Password":"p"},{"Username":"v","Password":""}]})"},
      {"an explicitly empty VLESS packet encoding is kept", "outbounds",
       R"({"type":"vless","server":"a","server_port":1,"uuid":"u","packet_encoding":""})",
       R"({"type":"vless","server":"a","server_port":1,"uuid":"u","packet_encoding":""})"},
      {"an absent VLESS packet encoding stays absent", "outbounds",
       R"({"type":"vless","server":"a","server_port":1,"uuid":"u"})",
       R"({"type":"vless","server":"a","server_port":1,"uuid":"u"})"},
      {"an empty VMess packet encoding is left out", "outbounds",
       R"({"type":"vmess","server":"a","server_port":1,"uuid":"u","security":"auto","packet_encoding":""})",
       R"({"type":"vmess","server":"a","server_port":1,"uuid":"u","security":"auto"})"},
      {"always-written keys appear when empty", "outbounds", R"({"type":"shadowsocks"})",
       R"({"type":"shadowsocks","server":"","server_port":0,"method":"","password":""})"},
      {"the ShadowTLS handshake is always written", "inbounds", R"({"type":"shadowtls","listen_port":443})",
       R"({"type":"shadowtls","listen_port":443,"handshake":{"server":"","server_port":0}})"},
      {"a single TUN prefix and a list of one are the same", "inbounds",
       R"({"type":"tun","address":["172.19.0.1/30"]})", R"({"type":"tun","address":"172.19.0.1/30"})"},
      {"the management API keeps its servers in order", "services",
       R"({"type":"ssm-api","servers":{"/b":"b","/a":"a"}})", R"({"type":"ssm-api","servers":{"/b":"b","/a":"a"}})"},
      {"an absent always-written optional is null", "services", R"({"type":"ssm-api","listen_port":1})",
       R"({"type":"ssm-api","listen_port":1,"servers":null})"},
      {"the resolved service fills its defaults and leaves them out", "services", R"({"type":"resolved"})",
       R"({"type":"resolved"})"},
      {"a resolved service on the default address keeps its own port", "services",
       R"({"type":"resolved","listen":"127.0.0.53","listen_port":5353})", R"({"type":"resolved","listen_port":5353})"},
      {"the CCM detour is its own key, written once", "services", R"({"type":"ccm","detour":"out"})",
       R"({"type":"ccm","detour":"out"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.list, c.entry), c.written) << c.name;
}

// Checks the decoded fields directly, where the table above only sees the written keys. Both
// "username" and "PASSWORD" must reach the fields that are written as "Username" and "Password".
TEST(ComponentRecords, UserEntriesAreReadWhateverTheLetterCase) {
  auto r = ReadEntry("inbounds", R"({"type":"socks","users":[{"username":"u","PASSWORD":"p"}]})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto* socks = r->inbounds[0].OptionsAs<SocksInboundOptions>();
  ASSERT_NE(socks, nullptr);
  // Has to hold before index 0 is used below.
  ASSERT_EQ(socks->users.size(), 1u);
  EXPECT_EQ(socks->users[0].username, "u");
  EXPECT_EQ(socks->users[0].password, "p");
}

// The address and the port are filled in separately: giving "::1" alone keeps that address and
// still gets port 53. A port of 0 counts as unset. The defaults are present in the decoded record
// even though the table above shows that they are not written back.
TEST(ResolvedService, DefaultsFillOnlyWhatIsUnset) {
  struct Case {
    const char* entry;
    const char* listen;
    uint16_t port;
  } cases[] = {
      {R"({"type":"resolved"})", "127.0.0.53", 53},
      {R"({"type":"resolved","listen_port":0})", "127.0.0.53", 53},
      {R"({"type":"resolved","listen":"::1"})", "::1", 53},
      {R"({"type":"resolved","listen":"0.0.0.0","listen_port":5353})", "0.0.0.0", 5353},
  };
  for (const auto& c : cases) {
    auto r = ReadEntry("services", c.entry);
    ASSERT_TRUE(r.ok()) << c.entry << ": " << r.error().Text();
    const auto* resolved = r->services[0].OptionsAs<ResolvedServiceOptions>();
    ASSERT_NE(resolved, nullptr);
    // The address is optional, so it must be known to be set before it is dereferenced on the next
    // line.
    ASSERT_TRUE(resolved->listen.has_value()) << c.entry;
    EXPECT_EQ(resolved->listen->addr.to_string(), c.listen) << c.entry;
    EXPECT_EQ(resolved->listen_port, c.port) << c.entry;
  }
}

// The listen group has a detour of its own, and the key "detour" must land in the service's field
// and not in that one. If it filled both, the inbound side would be given a detour that was meant
// for the upstream connection.
TEST(CCMService, DetourIsTheServicesOwnNotTheListenGroups) {
  auto r = ReadEntry("services", R"({"type":"ccm","listen_port":8080,"detour":"upstream"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto* ccm = r->services[0].OptionsAs<CCMServiceOptions>();
  ASSERT_NE(ccm, nullptr);
  EXPECT_EQ(ccm->detour, "upstream");
  // The listen options handed on have an empty detour. The call goes through a const pointer, and
  // the port checked next is still in the record afterwards.
  EXPECT_EQ(ccm->TakeListenOptions().detour, "");
  EXPECT_EQ(ccm->listen_port, 8080);
}

}  // namespace
}  // namespace quorlane::option
