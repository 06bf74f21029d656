// The legacy DNS server form (one "address" text) and its upgrade into the
// typed server records while the "dns" section is read.
#include <gtest/gtest.h>

#include "core/experimental/deprecated/notes.h"
#include "core/option/dns_servers.h"
#include "tests/core/option/rule/section_test_util.h"

namespace quorlane::option {
namespace {

using testing::ListDocument;
using testing::ReadDocument;
using testing::WrittenItem;

// Reads a document whose "dns" section lists a single server. The context is a parameter so that a
// test can pass one with a note collector and see which deprecation notes the upgrade reports.
Result<Options> ReadServer(std::string_view server, const Context& ctx = testing::SectionContext()) {
  return ReadDocument(ListDocument("dns", "servers", server), ctx);
}

// One row of the upgrade table. The tag is fixed by the test loop, so a row states just the
// address and the expected record.
struct UpgradeCase {
  const char* address;
  const char* written;  // the upgraded entry written back, tag "s"
};

// Compares the upgraded record as written, so values equal to a default are invisible. The default
// port depends on the scheme: tls drops 853 but keeps 53. For https the path "/dns-query" is left
// out, "/" is kept, and the query part of "/q?x=1" is dropped.
TEST(LegacyDNSServer, UpgradesByScheme) {
  const UpgradeCase cases[] = {
      // Plain addresses are UDP; the default port is left out.
      {"192.0.2.1", R"({"type":"udp","tag":"s","server":"192.0.2.1"})"},
      {"192.0.2.1:53", R"({"type":"udp","tag":"s","server":"192.0.2.1"})"},
      {"192.0.2.1:5353", R"({"type":"udp","tag":"s","server":"192.0.2.1","server_port":5353})"},
      {"2001:db8::1", R"({"type":"udp","tag":"s","server":"2001:db8::1"})"},
      {"[2001:DB8::1]:5353", R"({"type":"udp","tag":"s","server":"2001:db8::1","server_port":5353})"},
      {"dns.example", R"({"type":"udp","tag":"s","server":"dns.example"})"},
      {"udp://192.0.2.1", R"({"type":"udp","tag":"s","server":"192.0.2.1"})"},
      {"UDP://192.0.2.1:54", R"({"type":"udp","tag":"s","server":"192.0.2.1","server_port":54})"},
      {"tcp://192.0.2.1:53", R"({"type":"tcp","tag":"s","server":"192.0.2.1"})"},
      {"tcp://192.0.2.1:5353", R"({"type":"tcp","tag":"s","server":"192.0.2.1","server_port":5353})"},
      {"tls://192.0.2.1:853", R"({"type":"tls","tag":"s","server":"192.0.2.1"})"},
      {"tls://192.0.2.1:8853", R"({"type":"tls","tag":"s","server":"192.0.2.1","server_port":8853})"},
      {"tls://dns.example:53", R"({"type":"tls","tag":"s","server":"dns.example","server_port":53})"},
      {"quic://dns.example", R"({"type":"quic","tag":"s","server":"dns.example"})"},
      {"quic://[2001:db8::1]:8853", R"({"type":"quic","tag":"s","server":"2001:db8::1","server_port":8853})"},
      {"https://dns.example/dns-query", R"({"type":"https","tag":"s","server":"dns.example"})"},
      {"https://dns.example:443/", R"({"type":"https","tag":"s","server":"dns.example","path":"/"})"},
      {"https://192.0.2.1:8443/q?x=1",
       R"({"type":"https","tag":"s","server":"192.0.2.1","server_port":8443,"path":"/q"})"},
      {"h3://dns.example/dns-query", R"({"type":"h3","tag":"s","server":"dns.example"})"},
      {"h3://dns.example:80/dns-query", R"({"type":"h3","tag":"s","server":"dns.example","server_port":80})"},
      // Words and host-only schemes.
      {"local", R"({"type":"local","tag":"s"})"},
      {"fakeip", R"({"type":"fakeip","tag":"s"})"},
      {"dhcp://auto", R"({"type":"dhcp","tag":"s"})"},
      {"dhcp://", R"({"type":"dhcp","tag":"s"})"},
      {"dhcp://Ethernet", R"({"type":"dhcp","tag":"s","interface":"Ethernet"})"},
      // A port that is no number reads as none.
      {"tls://192.0.2.1:", R"({"type":"tls","tag":"s","server":"192.0.2.1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The address is pasted into JSON text without escaping, so a new row must not contain quotes
    // or backslashes.
    std::string entry = std::string(R"({"tag":"s","address":")") + c.address + "\"}";
    auto read = ReadServer(entry);
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(WrittenItem(*read, "dns", "servers"), c.written);
  }
}

TEST(LegacyDNSServer, RefusesWithExactTexts) {
  const struct {
    const char* address;
    const char* error;
  } cases[] = {
      {"ftp://192.0.2.1", "unsupported DNS server scheme: ftp"},
      {"SFTP://192.0.2.1", "unsupported DNS server scheme: sftp"},
      {"localhost:53", "unsupported DNS server scheme: localhost"},  // a name and a port read as a scheme
      {"tls://", "invalid server address"},
      {"https://:443/dns-query", "invalid server address"},
      {"rcode://teapot", "unknown rcode: teapot"},
      {"rcode://REFUSED", "unknown rcode: REFUSED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::string entry = std::string(R"({"tag":"s","address":")") + c.address + "\"}";
    EXPECT_EQ(testing::ErrorText(ReadServer(entry)), c.error);
  }
}

// Sets the old keys together to show where each one goes. "detour" stays a dial field, while
// "address_resolver" and "address_strategy" merge into the domain resolver. "strategy" and
// "client_subnet" have no key in the typed record and move to Legacy members.
TEST(LegacyDNSServer, CarriesDialAndLegacyFields) {
  auto read = ReadServer(R"({"tag":"s","address":"tls://192.0.2.1","detour":"proxy","address_resolver":"local",
      "address_strategy":"ipv4_only","address_fallback_delay":"200ms","strategy":"prefer_ipv6",
      "client_subnet":"198.51.100.0/24"})");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  const DNSServerOptions& server = read->dns->servers.at(0);
  const auto* tls = server.OptionsAs<RemoteTLSDNSServerOptions>();
  // OptionsAs gives a pointer that is null if the record holds another type, so the test must stop
  // here before it is dereferenced.
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->detour, "proxy");
  ASSERT_TRUE(tls->domain_resolver.has_value());
  EXPECT_EQ(tls->domain_resolver->server, "local");
  // This is the strategy for resolving the server's own address, taken from "address_strategy".
  // The separate "strategy" key becomes LegacyStrategy below; swapping the two would give
  // kPreferIPv6 here.
  EXPECT_EQ(tls->domain_resolver->strategy, DomainStrategy::kIPv4Only);
  EXPECT_EQ(tls->fallback_delay.value, std::chrono::milliseconds(200));
  EXPECT_TRUE(tls->Legacy);
  EXPECT_EQ(tls->LegacyStrategy, DomainStrategy::kPreferIPv6);
  EXPECT_FALSE(tls->LegacyDefaultDialer);
  ASSERT_TRUE(tls->LegacyClientSubnet.has_value());
  EXPECT_EQ(tls->LegacyClientSubnet->String(), "198.51.100.0/24");
  // The address keys are stored twice: translated into the dial fields checked above, and
  // unchanged in these Legacy members.
  EXPECT_EQ(tls->LegacyAddressResolver, "local");
  EXPECT_EQ(tls->LegacyAddressStrategy, DomainStrategy::kIPv4Only);
  EXPECT_EQ(tls->LegacyAddressFallbackDelay.value, std::chrono::milliseconds(200));
  // The Legacy members do not show up in the written record. "strategy" and "client_subnet" are
  // therefore missing, and writing an upgraded document does not preserve them.
  EXPECT_EQ(WrittenItem(*read, "dns", "servers"),
            R"({"type":"tls","tag":"s","detour":"proxy","domain_resolver":{"server":"local","strategy":"ipv4_only"},)"
            R"("fallback_delay":"200ms","server":"192.0.2.1"})");
}

// This entry has neither a detour nor an address resolver. The domain resolver is then present
// with an empty server tag, and LegacyDefaultDialer is true, whereas the fully filled entry above
// gives false. The written form hides this, because the empty resolver is left out there.
TEST(LegacyDNSServer, PlainAddressGetsResolverWithEmptyTagAndDefaultDialer) {
  auto notes = std::make_shared<testing::NoteCollector>();
  auto read = ReadServer(R"({"tag":"s","address":"192.0.2.1"})", testing::SectionContext(notes));
  ASSERT_TRUE(read.ok()) << read.error().Text();
  const auto* udp = read->dns->servers.at(0).OptionsAs<RemoteDNSServerOptions>();
  ASSERT_NE(udp, nullptr);
  ASSERT_TRUE(udp->domain_resolver.has_value());
  EXPECT_EQ(udp->domain_resolver->server, "");
  EXPECT_TRUE(udp->LegacyDefaultDialer);
  EXPECT_FALSE(udp->LegacyClientSubnet.has_value());
  // Comparing the whole vector checks two things: the legacy form is reported, and it is reported
  // once, with no other note beside it.
  EXPECT_EQ(notes->Names(), std::vector<std::string>{deprecated::kLegacyDNSTransport.name});
}

// Both entries carry "detour" and "strategy", but the results differ. The local server takes them
// over and is marked Legacy. The dhcp server receives the interface name from the address and
// nothing else, so its detour is empty and its Legacy mark is unset.
TEST(LegacyDNSServer, LocalKeepsDialFieldsDhcpKeepsOnlyInterface) {
  auto read = ReadDocument(R"({"dns":{"servers":[
      {"tag":"l","address":"local","detour":"proxy","strategy":"ipv4_only"},
      {"tag":"d","address":"dhcp://eth1","detour":"proxy","strategy":"ipv4_only","client_subnet":"10.0.0.1"}]}})");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  const auto* local = read->dns->servers.at(0).OptionsAs<LocalDNSServerOptions>();
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->detour, "proxy");
  EXPECT_TRUE(local->Legacy);
  EXPECT_EQ(local->LegacyStrategy, DomainStrategy::kIPv4Only);
  const auto* dhcp = read->dns->servers.at(1).OptionsAs<DHCPDNSServerOptions>();
  ASSERT_NE(dhcp, nullptr);
  EXPECT_EQ(dhcp->interface, "eth1");
  EXPECT_EQ(dhcp->detour, "");
  EXPECT_FALSE(dhcp->Legacy);
  EXPECT_FALSE(dhcp->LegacyClientSubnet.has_value());
}

// An entry without "type" and one with "type":"legacy" are read the same way, and afterwards the
// record has the upgraded type, here "tcp". The two key sets stay apart in both directions: the
// legacy form refuses "server", and a typed server refuses "address".
TEST(LegacyDNSServer, TypeLegacyIsTheLegacyFormAndLegacyKeysStayUnknownElsewhere) {
  auto read = ReadServer(R"({"type":"legacy","tag":"s","address":"tcp://192.0.2.1"})");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(read->dns->servers.at(0).type, "tcp");
  EXPECT_EQ(testing::ErrorText(ReadServer(R"({"tag":"s","address":"192.0.2.1","server":"x"})")),
            R"(json: unknown field "server")");
  EXPECT_EQ(testing::ErrorText(ReadServer(R"({"type":"udp","tag":"s","server":"x","address":"192.0.2.1"})")),
            R"(json: unknown field "address")");
}

// Fake-IP ranges of the legacy block go to the legacy "fakeip" servers.
TEST(LegacyDNSServer, FakeIPBlock) {
  // The ranges reach the server, and a note is raised, when the block is enabled. A disabled block
  // has its range dropped without a note, so the server looks the same as with no block at all.
  const struct {
    const char* name;
    const char* block;
    const char* written;
    size_t notes;
  } cases[] = {
      {"enabled", R"("fakeip":{"enabled":true,"inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"},)",
       R"({"type":"fakeip","tag":"f","inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"})", 1},
      {"disabled", R"("fakeip":{"enabled":false,"inet4_range":"198.18.0.0/15"},)", R"({"type":"fakeip","tag":"f"})", 0},
      {"absent", "", R"({"type":"fakeip","tag":"f"})", 0},
      {"unknown key in the block is ignored", R"("fakeip":{"enabled":true,"inet4_range":"198.18.0.0/15","x":1},)",
       R"({"type":"fakeip","tag":"f","inet4_range":"198.18.0.0/15"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto notes = std::make_shared<testing::NoteCollector>();
    // The block text carries its own trailing comma, so the empty text of the "absent" row still
    // yields valid JSON. The block also stands before "servers" in the document.
    std::string doc = std::string(R"({"dns":{)") + c.block + R"("servers":[{"tag":"f","address":"fakeip"}]}})";
    auto read = ReadDocument(doc, testing::SectionContext(notes));
    ASSERT_TRUE(read.ok()) << read.error().Text();
    // The block is consumed by the upgrade. If it stayed set, the ranges would exist in two places
    // after reading.
    EXPECT_FALSE(read->dns->legacy.fakeip.has_value());
    EXPECT_EQ(WrittenItem(*read, "dns", "servers"), c.written);
    size_t fakeip_notes = 0;
    // Adds 1 for each note with the fake-IP name and 0 for others, so notes about the legacy
    // server form itself do not disturb the count.
    for (const auto& name : notes->Names()) fakeip_notes += name == deprecated::kLegacyDNSFakeIPOptions.name;
    EXPECT_EQ(fakeip_notes, c.notes);
  }
  // Unknown keys in the block are skipped, but a known key with a value of the wrong type still
  // fails the whole read.
  EXPECT_EQ(testing::ErrorText(ReadDocument(R"({"dns":{"fakeip":{"enabled":"yes"}}})")),
            "json: cannot unmarshal string into field enabled of type bool");
}

}  // namespace
}  // namespace quorlane::option
