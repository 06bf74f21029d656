/*
 * Checks the built-in type registries and the generic TypeRegistry beneath them. A context filled
 * by WithRegistries yields one registry per kind, and the tests ask each for types it can't build,
 * comparing the error text word for word. CreateOptions hands out an empty record for a type name,
 * the caller fills it, and Create passes it on to the registered constructor. The remaining tests
 * pin down who owns that record and which misuses abort the process instead of returning an error.
 */
#include "core/include/registry.h"

#include <gtest/gtest.h>

#include "core/common/service/registry.h"
#include "core/include/records.h"

namespace quorlane::include {
namespace {

// The smallest product a registry can build. The tag shows that Create passed its tag argument
// through to the constructor.
struct Made {
  std::string tag;
};

struct CountedOptions {
  std::vector<std::string> names;
  // The zero default is what a constructor sees when Create is given no record, and the copy test
  // expects exactly that 0.
  int count = 0;
  // Hands each member over together with its key, which makes the struct usable as an options
  // record.
  template <class V>
  void Fields(V& v) {
    v.Field("names", names);
    v.Field("count", count);
  }
};

// Two sorts of refusal share the table: names registered as stubs, which answer with their own
// text, and names that aren't registered, which answer with a prefix and the name. The prefix for
// DNS reads "transport type", not "dns type".
TEST(Registries, StubTypesDecodeAndFailAtCreationWithTheirText) {
  struct Case {
    const char* kind;
    const char* type;
    const char* error;
  } cases[] = {
      {"inbound", "shadowsocksr", "ShadowsocksR is deprecated and removed in quorlane 1.6.0"},
      {"outbound", "shadowsocksr", "ShadowsocksR is deprecated and removed in quorlane 1.6.0"},
      {"outbound", "wireguard",
       "WireGuard outbound is deprecated in quorlane 1.11.0 and removed in quorlane 1.13.0, use WireGuard endpoint "
       "instead"},
      {"outbound", "naive", "naive outbound is not included in this build, rebuild with -tags with_naive_outbound"},
      {"endpoint", "wireguard", "WireGuard is not included in this build, rebuild with -tags with_wireguard"},
      {"endpoint", "tailscale", "Tailscale is not included in this build, rebuild with -tags with_tailscale"},
      {"dns", "resolved", "resolved DNS server is only supported on Linux"},
      {"dns", "dhcp", "DHCP is not included in this build, rebuild with -tags with_dhcp"},
      {"dns", "tailscale", "Tailscale is not included in this build, rebuild with -tags with_tailscale"},
      {"service", "resolved", "resolved service is only supported on Linux"},
      {"service", "derp", "DERP is not included in this build, rebuild with -tags with_tailscale"},
      {"service", "ccm", "CCM is not included in this build, rebuild with -tags with_CCM"},
      {"service", "ocm", "OCM is not included in this build, rebuild with -tags with_ocm"},
      {"inbound", "TUN", "inbound type not found: TUN"},
      {"outbound", "nothing", "outbound type not found: nothing"},
      {"endpoint", "x", "endpoint type not found: x"},
      {"dns", "x", "transport type not found: x"},
      {"service", "x", "service type not found: x"},
  };
  Context ctx = WithRegistries(Context::Background());
  auto in = service::FromContext<adapter::InboundRegistry>(ctx);
  auto out = service::FromContext<adapter::OutboundRegistry>(ctx);
  auto ep = service::FromContext<adapter::EndpointRegistry>(ctx);
  auto dns = service::FromContext<adapter::DNSTransportRegistry>(ctx);
  auto svc = service::FromContext<adapter::ServiceRegistry>(ctx);
  for (const auto& c : cases) {
    std::string kind = c.kind;
    Error e;
    // Inbounds get a record from the registry itself, so a stub must also cope with its own
    // options. The other kinds pass null and must still answer with the stub's text, not complain
    // about the record.
    if (kind == "inbound") e = in->Create(ctx, nullptr, nullptr, "t", c.type, in->CreateOptions(c.type)).error();
    if (kind == "outbound") e = out->CreateOutbound(ctx, nullptr, nullptr, "t", c.type, nullptr).error();
    if (kind == "endpoint") e = ep->Create(ctx, nullptr, nullptr, "t", c.type, nullptr).error();
    if (kind == "dns") e = dns->CreateDNSTransport(ctx, nullptr, "t", c.type, nullptr).error();
    if (kind == "service") e = svc->Create(ctx, nullptr, "t", c.type, nullptr).error();
    EXPECT_EQ(e.Text(), c.error) << c.kind << " " << c.type;
  }
}

TEST(Registries, SharedRecordsAndFreshInstancePerContext) {
  Context a = WithRegistries(Context::Background());
  Context b = WithRegistries(Context::Background());
  auto in_a = service::FromContext<adapter::InboundRegistry>(a);
  // Separate calls build separate registries, so a type registered through one context can't show
  // up in another.
  EXPECT_NE(in_a, service::FromContext<adapter::InboundRegistry>(b));
  // Both roles are one object, and a context that has a registry keeps it.
  EXPECT_EQ(static_cast<option::InboundOptionsRegistry*>(in_a.get()),
            service::FromContext<option::InboundOptionsRegistry>(a).get());
  EXPECT_EQ(service::FromContext<adapter::InboundRegistry>(WithRegistries(a)), in_a);
  auto http = in_a->CreateOptions("http");
  auto mixed = in_a->CreateOptions("mixed");
  ASSERT_TRUE(http && mixed);
  // Two type names may share one record type, so the record type alone doesn't tell which inbound
  // was asked for.
  EXPECT_EQ(http->RecordType(), mixed->RecordType());
  // The first record is still held here, so the second can't reuse its address. Differing pointers
  // therefore prove that a new record is made per call.
  EXPECT_NE(http.get(), in_a->CreateOptions("http").get());
  EXPECT_EQ(in_a->CreateOptions(""), nullptr);
}

// Follows one record through two creations. The constructor notes the count it receives and then
// overwrites its copy with 99. The caller's record must still hold 7 afterwards, and the creation
// with null must see 0, so the noted values are 7 and 0.
TEST(TypeRegistry, ConstructorGetsItsOwnCopyOrAZeroRecord) {
  adapter::TypeRegistry<option::OutboundKind, Made, const Context&> registry("made type not found: ");
  std::vector<int> seen;
  registry.Register<CountedOptions>(
      "counted", [&](const Context&, const std::string& tag, CountedOptions options) -> Result<std::shared_ptr<Made>> {
        seen.push_back(options.count);
        options.count = 99;  // must not reach the decoded record
        return std::make_shared<Made>(Made{tag});
      });
  auto decoded = registry.CreateOptions("counted");
  decoded->As<CountedOptions>()->count = 7;
  auto made = registry.Create(Context::Background(), "x", "counted", decoded);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->tag, "x");
  EXPECT_EQ(decoded->As<CountedOptions>()->count, 7);
  // Null stands for "no options given" and is valid: the constructor still runs, with a default
  // record.
  ASSERT_TRUE(registry.Create(Context::Background(), "y", "counted", nullptr).ok());
  EXPECT_EQ(seen, (std::vector<int>{7, 0}));
}

// Both faults would otherwise pass unnoticed: the later type silently
// replaced the earlier one, and a foreign record became an empty one.
TEST(TypeRegistryDeathTest, MisuseAborts) {
  using Registry = adapter::TypeRegistry<option::OutboundKind, Made, const Context&>;
  auto make = [](const Context&, const std::string& tag, CountedOptions) -> Result<std::shared_ptr<Made>> {
    return std::make_shared<Made>(Made{tag});
  };
  // Registry is an alias because the preprocessor would split the template's argument list at its
  // commas. The registry is built inside the statement, so the abort happens in the death test's
  // child process.
  EXPECT_DEATH(
      {
        Registry registry("made type not found: ");
        registry.Register<CountedOptions>("counted", make);
        registry.RegisterStub<option::StubOptions>("counted", "never built");
      },
      "type registry: type \"counted\" is registered twice");
  // Registration is correct here and the fault lies in the call: a StubOptions record goes to a
  // type that was registered with CountedOptions.
  EXPECT_DEATH(
      {
        Registry registry("made type not found: ");
        registry.Register<CountedOptions>("counted", make);
        (void)registry.Create(Context::Background(), "x", "counted", option::MakeOptions<option::StubOptions>());
      },
      "type registry: the options given for type \"counted\" are a record of another type");
}

}  // namespace
}  // namespace quorlane::include
