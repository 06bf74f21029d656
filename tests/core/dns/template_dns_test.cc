// The proxy template's DNS section against the real DNS peers.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/route/sniffers.h"
#include "tests/core/dns/encrypted_peers.h"
#include "tests/core/experimental/started_core.h"
#include "tests/support/source_dir.h"

namespace quorlane::dns {
namespace {

using namespace encryptedtest;

// The proxy template's DNS and route sections as shipped, with its servers
// pointed at the loopback peers and a SOCKS gateway (microsocks) in place
// of the gateway's own protocol: dig through a direct inbound whose DNS is
// hijacked is answered by the final server, over HTTPS through the gateway.
TEST_F(EncryptedPeersTest, TheProxyTemplatesDNSAnswersDigOverHTTPS) {
  for (const char* program : {"microsocks", "dig"})
    if (!Have(program)) GTEST_SKIP() << program << " is installed by scripts/setup.sh";
  auto gateway = proxytest::StartMicrosocks();
  ASSERT_TRUE(gateway) << "microsocks did not start";
  std::ifstream in(std::string(testutil::SourceDir()) + "/templates/proxy.json");
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(in);
  TempDir dir;
  doc["log"] = {{"level", "debug"}, {"output", dir.path() + "/core.log"}};
  for (auto& server : doc["dns"]["servers"]) {
    server["server"] = "127.0.0.1";
    if (server["tag"] == "dns_proxy") {
      server["server_port"] = dnsdist().doh();
      server["tls"] = {{"server_name", "foo.test"}, {"certificate", pki_.ca.pem.certificate}};
    } else {
      server["server_port"] = FreePort();  // nothing answers there
    }
  }
  // The rule sets are downloaded files; the rules naming them are dropped.
  auto drop_rule_sets = [](nlohmann::ordered_json& rules) {
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (auto& rule : rules)
      if (!rule.contains("rule_set")) kept.push_back(rule);
    rules = kept;
  };
  drop_rule_sets(doc["dns"]["rules"]);
  drop_rule_sets(doc["route"]["rules"]);
  doc["route"].erase("rule_set");
  doc["experimental"]["cache_file"]["path"] = dir.path() + "/cache.db";
  for (auto& outbound : doc["outbounds"])
    if (outbound["tag"] == "proxy")
      outbound = {{"type", "socks"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", gateway.port}};
  const uint16_t dns_port = FreePort();
  doc["inbounds"].push_back(
      {{"type", "direct"}, {"tag", "dns-in"}, {"listen", "127.0.0.1"}, {"listen_port", dns_port}});
  // The sniffers only: the core's other hooks are bound by StartedCore
  // for its life, so later tests still see a core built without them.
  route::RegisterSniffers();
  experimental_testing::StartedCore core;
  Error err = core.Start(doc.dump());
  ASSERT_FALSE(err) << err.Text();
  for (const char* transport : {"+notcp", "+tcp"}) {
    auto dig = clashapi::testing::RunPeer({"dig", "@127.0.0.1", "-p", std::to_string(dns_port), "+short", "+time=5",
                                           "+tries=1", transport, "only.core.test", "A"},
                                          std::chrono::seconds(15));
    EXPECT_EQ(dig.exit_code, 0) << transport;
    EXPECT_EQ(dig.out, "127.0.0.1\n") << transport;
  }
  EXPECT_FALSE(core.Close());
  std::ifstream log(dir.path() + "/core.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("outbound/socks[proxy]"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorlane::dns
