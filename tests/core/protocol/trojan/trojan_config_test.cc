// Trojan inbounds and outbounds as a configuration names them: decoded by
// the built-in registries, created and started by the instance.
#include <gtest/gtest.h>

#include "core/include/registry.h"
#include "core/kellu/kellu.h"
#include "core/option/options.h"

namespace quorlane {
namespace {

// Takes Trojan entries from JSON text to a running instance and back down, then shows a refused
// one. The context carrying the registries is used for decoding and again for kellu::New. Port 0
// lets the system pick a free listening port, and the test sends no traffic through either side.
// Start and Close return errors, so false means success.
TEST(TrojanConfig, BuiltInRegistriesCreateAndStartBoth) {
  auto ctx = include::WithRegistries(Context());
  auto doc = option::ReadConfigDocument(ctx, R"({"log": {"disabled": true},
    "inbounds": [{"type": "trojan", "tag": "in", "listen": "127.0.0.1", "listen_port": 0,
                  "users": [{"name": "a", "password": "pw"}], "fallback": {"server": "127.0.0.1", "server_port": 80}}],
    "outbounds": [{"type": "trojan", "tag": "out", "server": "127.0.0.1", "server_port": 1, "password": "pw",
                   "tls": {"enabled": true, "server_name": "gateway.test"}}]})");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  kellu::Options o;
  o.options = *doc;
  o.context = ctx;
  auto core = kellu::New(o);
  ASSERT_TRUE(core.ok()) << core.error().Text();
  ASSERT_FALSE((*core)->Start());
  EXPECT_EQ((*core)->Outbound()->Default()->Type(), "trojan");
  EXPECT_FALSE((*core)->Close());

  // The inbound's own refusals reach the configuration's reader.
  auto alpn = option::ReadConfigDocument(ctx, R"({"inbounds": [{"type": "trojan",
    "fallback_for_alpn": {"h2": {"server": "127.0.0.1", "server_port": 80}}}]})");
  // Reading succeeds here; the missing TLS is noticed only when kellu::New creates the inbound.
  ASSERT_TRUE(alpn.ok()) << alpn.error().Text();
  o.options = *alpn;
  // A new context gives the second instance registries of its own, apart from those the first one
  // used.
  o.context = include::WithRegistries(Context());
  auto refused = kellu::New(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "initialize inbound[0]: fallback for ALPN is not supported without TLS");
}

}  // namespace
}  // namespace quorlane
