// The nl80211 readers over messages laid out as the kernel sends them
// (fixtures/nl80211, written by make.py there), and the monitor on this
// machine, which has no wireless device.
#include "platform/wifi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "core/common/network/io_pool.h"
#include "platform/nl80211.h"
#include "tests/support/source_dir.h"

namespace corvane::platform {
namespace {

constexpr uint16_t kFamily = 0x1c;  // the family id the fixtures carry

std::vector<std::byte> Fixture(const std::string& name) {
  std::ifstream in(std::string(testutil::SourceDir()) + "/tests/platform/fixtures/nl80211/" + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(Nl80211Test, MessagesReadByKind) {
  struct Case {
    const char* fixture;
    std::optional<uint32_t> interface;
    std::optional<nl80211::Network> associated;
    bool connection_change;
  } cases[] = {
      {"interface", 3u, std::nullopt, false},
      // The SSID's trailing blanks go; the BSSID is 12 upper-case digits.
      {"associated", std::nullopt, nl80211::Network{"Office", "001122AABBCC"}, false},
      {"seen", std::nullopt, std::nullopt, false},
      {"authenticated", std::nullopt, std::nullopt, false},
      {"long_ssid", std::nullopt, std::nullopt, false},
      {"connect", std::nullopt, std::nullopt, true},
      {"disconnect", std::nullopt, std::nullopt, true},
      {"scan_trigger", std::nullopt, std::nullopt, false},
      // The control family's reply that names nl80211.
      {"family", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto message = Fixture(c.fixture);
    ASSERT_FALSE(message.empty());
    auto interface = nl80211::ReadInterface(message, kFamily);
    EXPECT_EQ(interface ? std::optional<uint32_t>(interface->ifindex) : std::nullopt, c.interface);
    if (interface) {
      EXPECT_EQ(interface->name, "wlan0");
    }
    EXPECT_EQ(nl80211::ReadAssociated(message, kFamily), c.associated);
    EXPECT_EQ(nl80211::IsConnectionChange(message, kFamily), c.connection_change);
    // Another family's message of the same shape is none of these.
    EXPECT_FALSE(nl80211::ReadInterface(message, kFamily + 1));
    EXPECT_FALSE(nl80211::ReadAssociated(message, kFamily + 1));
    EXPECT_FALSE(nl80211::IsConnectionChange(message, kFamily + 1));
  }
}

TEST(Nl80211Test, CutMessagesReadAsNothing) {
  auto message = Fixture("associated");
  for (size_t n = 0; n < message.size(); ++n) {
    // The header still claims the whole length: the reader must not trust it.
    std::vector<std::byte> cut(message.begin(), message.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(nl80211::ReadAssociated(cut, kFamily)) << n;
  }
}

TEST(WIFIMonitorTest, NoWirelessInterface) {
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net"))
    if (std::filesystem::exists(entry.path() / "wireless")) GTEST_SKIP() << "this machine has a wireless interface";
  auto monitor = NewWIFIMonitor(quorlane::network::IoPoolFromContext(quorlane::Context::Background()).Next(),
                                [](const std::string&, const std::string&) {});
  ASSERT_FALSE(monitor);
  EXPECT_EQ(monitor.error().Text(), "no wireless interfaces found");
}

}  // namespace
}  // namespace corvane::platform
