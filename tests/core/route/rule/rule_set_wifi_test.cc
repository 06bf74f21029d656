// A Wi-Fi rule that only a downloaded rule set holds: the router tells the
// network manager once the set is loaded, the manager then watches the
// Wi-Fi state through the platform's monitor, and a route rule over the set
// matches while the monitor reports that network and not otherwise.
// These machines have no wireless device (no nl80211 family), so the test
// puts a monitor of its own where the platform's goes.
#include <gtest/gtest.h>

#include "core/include/registry.h"
#include "core/kellu/kellu.h"
#include "core/option/options.h"
#include "core/route/platform_monitors.h"
#include "tests/core/route/rule/rule_set_remote_fixture.h"

namespace quorlane::rule {
namespace {

using namespace remotetest;

// Reports what the test sets, as the platform's monitor reports the
// network the machine is on.
class ReportingMonitor final : public route::WIFIMonitor {
 public:
  explicit ReportingMonitor(Callback callback) : callback_(std::move(callback)) {}
  Error Start() override {
    callback_(ssid_, bssid_);
    return {};
  }
  Error Close() override { return {}; }
  std::pair<std::string, std::string> ReadWIFIState() override { return {ssid_, bssid_}; }
  void Join(std::string ssid, std::string bssid) {
    ssid_ = std::move(ssid);
    bssid_ = std::move(bssid);
    callback_(ssid_, bssid_);
  }

 private:
  Callback callback_;
  std::string ssid_ = "Office", bssid_ = "001122AABBCC";
};

class WIFIRuleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    route::SetWIFIMonitorConstructor(
        [this](network::Executor, route::WIFIMonitor::Callback callback) -> Result<std::shared_ptr<route::WIFIMonitor>> {
          monitor_ = std::make_shared<ReportingMonitor>(std::move(callback));
          return std::shared_ptr<route::WIFIMonitor>(monitor_);
        });
  }
  void TearDown() override { route::SetWIFIMonitorConstructor({}); }

  // A core whose only route rule sends what the remote set matches to
  // "block"; the set is `rules` served by nginx.
  Result<std::shared_ptr<kellu::Kellu>> Core(const std::string& rules) {
    std::filesystem::create_directories(dir_.path() + "/www");
    dir_.Write("www/wifi.json", R"({"version": 2, "rules": )" + rules + "}");
    nginx_ = std::make_unique<Nginx>(dir_, Transport::kHTTP, nullptr);
    if (!nginx_->ready()) return Error::New("nginx did not start");
    auto ctx = include::WithRegistries(Context());
    auto doc = option::ReadConfigDocument(
        ctx, R"({"log": {"disabled": true},
      "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
      "route": {"rule_set": [{"type": "remote", "tag": "wifi", "url": "http://127.0.0.1:)" +
                 std::to_string(nginx_->port()) + R"(/wifi.json"}],
                "rules": [{"rule_set": "wifi", "outbound": "block"}]}})");
    if (!doc) return doc.error();
    kellu::Options o;
    o.options = *doc;
    o.context = ctx;
    return kellu::New(o);
  }

  static bool Blocked(kellu::Kellu& core) {
    adapter::InboundContext md;
    md.EditIdentity().network = constant::Network::kTCP;
    md.destination = network::Socksaddr::FromHost("198.51.100.7", 443);
    return core.Router()->Rules().at(0)->Match(md);
  }

  TempDir dir_;
  std::unique_ptr<Nginx> nginx_;
  std::shared_ptr<ReportingMonitor> monitor_;
};

TEST_F(WIFIRuleSetTest, ARuleSetsWIFIRuleMatchesOnlyOnThatNetwork) {
  if (!tlstest::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto core = Core(R"([{"wifi_ssid": "Office"}, {"wifi_bssid": "de:ad:be:ef:00:01"}])");
  ASSERT_TRUE(core.ok()) << core.error().Text();
  ASSERT_FALSE((*core)->Start());
  ASSERT_TRUE(monitor_) << "the downloaded set's Wi-Fi rule did not reach the network manager";
  const struct {
    const char* name;
    std::string ssid, bssid;
    bool blocked;
  } cases[] = {
      {"on the network", "Office", "001122AABBCC", true},
      {"another network", "Guest", "001122AABBCC", false},
      {"the access point named by its BSSID", "Guest", "DEADBEEF0001", true},
      {"no network", "", "", false},
      {"back on it", "Office", "A1B2C3D4E5F6", true},
  };
  for (const auto& c : cases) {
    monitor_->Join(c.ssid, c.bssid);
    EXPECT_EQ(Blocked(**core), c.blocked) << c.name;
  }
  EXPECT_FALSE((*core)->Close());
}

TEST_F(WIFIRuleSetTest, NoMonitorWithoutAWIFIRule) {
  if (!tlstest::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto core = Core(R"([{"port": 443}])");
  ASSERT_TRUE(core.ok()) << core.error().Text();
  ASSERT_FALSE((*core)->Start());
  EXPECT_FALSE(monitor_);
  EXPECT_TRUE(Blocked(**core));
  EXPECT_FALSE((*core)->Close());
}

}  // namespace
}  // namespace quorlane::rule
