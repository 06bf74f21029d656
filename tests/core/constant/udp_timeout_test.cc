#include "core/constant/udp_timeout.h"

#include <gtest/gtest.h>

namespace quorlane::constant {
namespace {

using std::chrono::seconds;

struct FlowCase {
  const char* sniffed;
  uint16_t port;
  std::optional<seconds> want;
};

TEST(UDPTimeout, SniffedProtocolFirstThenPort) {
  const FlowCase cases[] = {
      {"", 53, seconds(10)},
      {"", 123, seconds(10)},
      {"", 3478, seconds(10)},
      {"", 443, seconds(30)},
      {"dtls", 5000, seconds(30)},
      {"dns", 443, seconds(10)},  // the sniffed protocol wins over the port's
      {"quic", 53, seconds(30)},
      {"", 5000, std::nullopt},  // neither sniffed nor a known port
      {"", 0, std::nullopt},
      // A sniffed protocol without a timeout gives none, even on a known port.
      {"bittorrent", 53, std::nullopt},
      {"DNS", 5000, std::nullopt},
  };
  for (const FlowCase& c : cases) {
    EXPECT_EQ(UDPTimeout(c.sniffed, c.port), c.want) << '"' << c.sniffed << "\" port " << c.port;
  }
}

TEST(UDPTimeout, TablesAsGiven) {
  const std::map<uint16_t, std::string> ports = {{53, "dns"}, {123, "ntp"}, {3478, "stun"}, {443, "quic"}};
  EXPECT_EQ(PortProtocols(), ports);
  const std::map<std::string, seconds, std::less<>> timeouts = {
      {"dns", seconds(10)}, {"ntp", seconds(10)}, {"stun", seconds(10)}, {"quic", seconds(30)}, {"dtls", seconds(30)}};
  EXPECT_EQ(ProtocolTimeouts(), timeouts);
}

}  // namespace
}  // namespace quorlane::constant
