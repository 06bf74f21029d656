// The named enumerations: every name reads, unknown names give their exact
// texts, and writing gives the names back.
#include <gtest/gtest.h>
#include "core/dnsmsg/ldns.h"

#include <set>

#include "core/option/dns_query_type.h"
#include "core/option/domain_strategy.h"
#include "core/option/network_enums.h"
#include "core/option/tls_enums.h"
#include "tests/core/option/codec_test_util.h"

namespace quorlane::option {
namespace {

using codec_text::Read;
using codec_text::Write;

// Reads `json` as E; returns the value read or the error text.
template <typename E>
std::string ReadAs(const char* json) {
  // Starts from zero, and the codec's Read returns an empty text on success. The cast to unsigned
  // makes the value printable as a number whatever the underlying type of the enumeration is.
  E e{};
  std::string err = Read(json, e);
  return err.empty() ? std::to_string(static_cast<unsigned>(e)) : err;
}

// The numbers pin the values behind the names; for curves they are the TLS group ids, such as 23
// for P-256. The empty text reads as 0 for domain strategies and wildcard SNI but is refused for
// client authentication. Case matters in "IPv4_only" and "Require", while curves accept "p256" and
// "x25519" in lower case.
TEST(Enumerations, ReadByNameWithExactErrors) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {ReadAs<DomainStrategy>(R"("")"), "0"},
      {ReadAs<DomainStrategy>(R"("as_is")"), "0"},
      {ReadAs<DomainStrategy>(R"("prefer_ipv4")"), "1"},
      {ReadAs<DomainStrategy>(R"("prefer_ipv6")"), "2"},
      {ReadAs<DomainStrategy>(R"("ipv4_only")"), "3"},
      {ReadAs<DomainStrategy>(R"("ipv6_only")"), "4"},
      {ReadAs<DomainStrategy>(R"("IPv4_only")"), "unknown domain strategy: IPv4_only"},
      {ReadAs<DomainStrategy>("1"), "json: cannot unmarshal number 1 into value of type string"},
      {ReadAs<NetworkStrategy>(R"("default")"), "0"},
      {ReadAs<NetworkStrategy>(R"("hybrid")"), "2"},
      {ReadAs<NetworkStrategy>(R"("fast")"), "unknown network strategy: fast"},
      {ReadAs<InterfaceType>(R"("cellular")"), "1"},
      {ReadAs<InterfaceType>(R"("other")"), "3"},
      {ReadAs<InterfaceType>(R"("wlan")"), "unknown interface type: wlan"},
      {ReadAs<ClientAuthType>(R"("no")"), "0"},
      {ReadAs<ClientAuthType>(R"("require-and-verify")"), "4"},
      {ReadAs<ClientAuthType>(R"("")"), "unknown client authentication type: "},
      {ReadAs<ClientAuthType>(R"("Require")"), "unknown client authentication type: Require"},
      {ReadAs<CurvePreference>(R"("p256")"), "23"},
      {ReadAs<CurvePreference>(R"("x25519")"), "29"},
      {ReadAs<CurvePreference>(R"("X25519MLKEM768")"), "4588"},
      {ReadAs<CurvePreference>(R"("curve25519")"), "unknown curve name: curve25519"},
      {ReadAs<WildcardSNI>(R"("")"), "0"},
      {ReadAs<WildcardSNI>(R"("off")"), "0"},
      {ReadAs<WildcardSNI>(R"("all")"), "2"},
      {ReadAs<WildcardSNI>(R"("some")"), "unknown wildcard SNI value: some"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Values without a name are treated in two ways. Network strategies and interface types are
// written as their number in quotes, so 7 gives "7", while client authentication types and curves
// report an error. The as-is strategy is written as an empty text, not as "as_is".
TEST(Enumerations, WriteNamesAndRefuseValuesOutsideTheTables) {
  EXPECT_EQ(Write(DomainStrategy::kAsIs), R"("")");
  EXPECT_TRUE(json::IsEmpty(DomainStrategy::kAsIs));  // left out of an optional key
  EXPECT_EQ(Write(DomainStrategy::kIPv6Only), R"("ipv6_only")");
  EXPECT_EQ(Write(NetworkStrategy::kFallback), R"("fallback")");
  EXPECT_EQ(Write(static_cast<NetworkStrategy>(7)), R"("7")");
  EXPECT_EQ(Write(static_cast<InterfaceType>(9)), R"("9")");
  EXPECT_EQ(Write(ClientAuthType::kVerifyIfGiven), R"("verify-if-given")");
  EXPECT_EQ(Write(static_cast<ClientAuthType>(5)), "error: unknown client authentication type: 5");
  EXPECT_EQ(Write(CurvePreference::kP521), R"("P521")");
  EXPECT_EQ(Write(static_cast<CurvePreference>(30)), "error: unknown curve id: 30");
  EXPECT_EQ(Write(WildcardSNI::kAuthed), R"("authed")");
}

// Accepts whole numbers from 0 to 65535 or an exact mnemonic, so 65536, -1 and 1.5 are refused, as
// is "aaaa". The error repeats the JSON value as it stood, which is why the quotes of a text
// appear in it.
TEST(DNSQueryType, NumberOrMnemonic) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"28", "28"},
      {R"("AAAA")", "28"},
      {"65", "65"},
      {R"("HTTPS")", "65"},
      {R"("NSAP-PTR")", "23"},
      {R"("None")", "0"},
      {R"("Reserved")", "65535"},
      {"65535", "65535"},
      {R"("aaaa")", R"(unknown DNS query type: "aaaa")"},
      {"65536", "unknown DNS query type: 65536"},
      {"-1", "unknown DNS query type: -1"},
      {"1.5", "unknown DNS query type: 1.5"},
      {R"(["A"])", R"(unknown DNS query type: ["A"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAs<DNSQueryType>(c.json), c.want) << c.json;
  // Writing prefers the mnemonic, so a type given as the number 28 comes back as "AAAA".
  EXPECT_EQ(Write(static_cast<DNSQueryType>(28)), R"("AAAA")");
  EXPECT_EQ(Write(static_cast<DNSQueryType>(11)), "11");  // WKS is not in the table
  EXPECT_EQ(String(static_cast<DNSQueryType>(11)), "11");
}

TEST(DNSQueryType, TableAgreesWithTheDNSLibrary) {
  std::set<uint16_t> values;
  std::set<std::string_view> names;
  for (const auto& n : DNSTypeNames()) {
    // insert reports false in its second member when the value was there before, so these two
    // checks find duplicate numbers and duplicate names.
    EXPECT_TRUE(values.insert(n.value).second) << n.name;
    EXPECT_TRUE(names.insert(n.name).second) << n.name;
    // Looks the number up again and expects the same entry, so the lookup and the table cannot
    // drift apart.
    EXPECT_EQ(String(static_cast<DNSQueryType>(n.value)), n.name);
    // Where ldns knows the mnemonic, it names the same number.
    ldns_rr_type known = ldns_get_rr_type_by_name(std::string(n.name).c_str());
    // ldns returns 0 for a mnemonic it does not know, and such names are skipped. The entries 0
    // and 65535 are left out as well, since they are the table's special values "None" and
    // "Reserved".
    if (known != 0 && n.value != 0 && n.value != 65535) {
      EXPECT_EQ(known, n.value) << n.name;
    }
  }
  // Pins the table size, so an entry added or removed must be matched by a change here.
  EXPECT_EQ(values.size(), 88u);
}

}  // namespace
}  // namespace quorlane::option
