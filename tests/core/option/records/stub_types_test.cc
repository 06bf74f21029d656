// Types this build cannot create still read their whole record; creation
// from the decoded record then fails with the type's own text.
#include <gtest/gtest.h>

#include "core/adapter/registries.h"
#include "tests/core/option/records/record_test_util.h"

namespace quorlane::option {
namespace {

using testing::ReadDNSServer;
using testing::ReadEntry;
using testing::Registries;

// Works in two stages that must not be mixed up. Reading has to succeed, which shows that the
// options registry knows the type and its keys; then the decoded type and options go to the
// matching adapter registry, whose error text is compared. A configuration with such a type can
// thus be read and written even though the component cannot be created.
TEST(StubTypes, ReadTheirRecordAndFailAtCreationWithTheirText) {
  struct Case {
    const char* list;
    // The records need not be complete: {"type":"wireguard"} alone reads as an outbound. Some rows
    // use the other accepted form of a value, such as "stun" as an object where the round-trip
    // table has a plain port number.
    const char* entry;
    // The text expected from creation. An error from reading ends the test earlier and is never
    // compared with this.
    const char* error;
  } cases[] = {
      {"inbounds", R"({"type":"shadowsocksr","listen_port":1,"method":"aes-128-gcm","password":"p"})",
       "ShadowsocksR is deprecated and removed in quorlane 1.6.0"},
      {"outbounds", R"({"type":"shadowsocksr","server":"a","server_port":1,"method":"m","obfs":"plain"})",
       "ShadowsocksR is deprecated and removed in quorlane 1.6.0"},
      {"outbounds", R"({"type":"naive","server":"a","server_port":443,"quic":true})",
       "naive outbound is not included in this build, rebuild with -tags with_naive_outbound"},
      {"outbounds", R"({"type":"wireguard"})",
       "WireGuard outbound is deprecated in quorlane 1.11.0 and removed in quorlane 1.13.0, use WireGuard "
       "endpoint instead"},
      {"endpoints", R"({"type":"wireguard","address":"10.0.0.2/32","private_key":"k","peers":[{"port":1}]})",
       "WireGuard is not included in this build, rebuild with -tags with_wireguard"},
      {"endpoints", R"({"type":"tailscale","auth_key":"k","relay_server_port":41641})",
       "Tailscale is not included in this build, rebuild with -tags with_tailscale"},
      {"services", R"({"type":"resolved"})", "resolved service is only supported on Linux"},
      {"services", R"({"type":"derp","stun":{"enabled":true,"listen_port":3478},"mesh_with":[]})",
       "DERP is not included in this build, rebuild with -tags with_tailscale"},
      {"services", R"({"type":"ccm","users":[{"name":"a","token":"t"}]})",
       "CCM is not included in this build, rebuild with -tags with_CCM"},
      {"services", R"({"type":"ocm","usages_path":"u"})",
       "OCM is not included in this build, rebuild with -tags with_ocm"},
      {"dns", R"({"type":"resolved","service":"r"})", "resolved DNS server is only supported on Linux"},
      {"dns", R"({"type":"dhcp","interface":"eth0"})",
       "DHCP is not included in this build, rebuild with -tags with_dhcp"},
      {"dns", R"({"type":"tailscale","endpoint":"ts"})",
       "Tailscale is not included in this build, rebuild with -tags with_tailscale"},
  };
  // One context serves both stages, so the entries are decoded and created with the same set of
  // registries.
  Context ctx = Registries();
  auto inbounds = service::FromContext<adapter::InboundRegistry>(ctx);
  auto outbounds = service::FromContext<adapter::OutboundRegistry>(ctx);
  auto endpoints = service::FromContext<adapter::EndpointRegistry>(ctx);
  auto services = service::FromContext<adapter::ServiceRegistry>(ctx);
  auto dns = service::FromContext<adapter::DNSTransportRegistry>(ctx);
  for (const auto& c : cases) {
    std::string list = c.list;
    // Set by exactly one branch below and checked once after them.
    Error created;
    if (list == "dns") {
      auto entry = ReadDNSServer(c.entry, ctx);
      ASSERT_TRUE(entry.ok()) << c.entry << ": " << entry.error().Text();
      // "t" is just a tag for the call, and the null argument stands for a collaborator that these
      // types do not need in order to fail. A type that this build can create should not be added
      // to the table, as it might use that argument.
      created = dns->CreateDNSTransport(ctx, nullptr, "t", entry->type, entry->options).error();
    } else {
      // The document holds one entry, so index 0 in the matching list below is the one just read.
      auto doc = ReadEntry(list, c.entry, ctx);
      ASSERT_TRUE(doc.ok()) << c.entry << ": " << doc.error().Text();
      if (list == "inbounds") {
        const auto& e = doc->inbounds[0];
        created = inbounds->Create(ctx, nullptr, nullptr, "t", e.type, e.options).error();
      } else if (list == "outbounds") {
        const auto& e = doc->outbounds[0];
        created = outbounds->CreateOutbound(ctx, nullptr, nullptr, "t", e.type, e.options).error();
      } else if (list == "endpoints") {
        const auto& e = doc->endpoints[0];
        created = endpoints->Create(ctx, nullptr, nullptr, "t", e.type, e.options).error();
      } else {
        const auto& e = doc->services[0];
        created = services->Create(ctx, nullptr, "t", e.type, e.options).error();
      }
    }
    // Printing the entry tells apart rows that expect the same text, such as the two ShadowsocksR
    // ones.
    EXPECT_EQ(created.Text(), c.error) << c.entry;
  }
}

}  // namespace
}  // namespace quorlane::option
