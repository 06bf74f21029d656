/*
 * Feeds NormalizeWIFIBSSID several spellings of a hardware address and expects lower-case pairs
 * joined by colons.
 */
#include "core/adapter/wifi.h"

#include <gtest/gtest.h>

namespace quorlane::adapter {
namespace {

// Refused input keeps its capitals, as the 11-digit and 13-digit cases show. "0:1a:2b:3c:4d:5e0"
// has the right 17 characters but misplaced colons, so length alone does not decide.
TEST(NormalizeWIFIBSSID, Forms) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e"},
      {"  00:1a:2b:3c:4d:5e \t", "00:1a:2b:3c:4d:5e"},
      {"001A2B3C4D5E", "00:1a:2b:3c:4d:5e"},
      {"001a.2b3c.4d5e", "00:1a:2b:3c:4d:5e"},
      {"\n001a2b3c4d5e\n", "00:1a:2b:3c:4d:5e"},
      // Not a 6-byte hardware address: trimmed, otherwise unchanged.
      {" office-wifi ", "office-wifi"},
      {"00:1a:2b:3c:4d:5e:6f:70", "00:1a:2b:3c:4d:5e:6f:70"},  // 8 bytes
      {"00:1a-2b:3c:4d:5e", "00:1a-2b:3c:4d:5e"},              // mixed separators
      {"00:1a:2b:3c:4d:5g", "00:1a:2b:3c:4d:5g"},
      {"001A2B3C4D5", "001A2B3C4D5"},
      {"001A2B3C4D5EF", "001A2B3C4D5EF"},
      {"0:1a:2b:3c:4d:5e0", "0:1a:2b:3c:4d:5e0"},
      {"001a:2b3c.4d5e", "001a:2b3c.4d5e"},
      {"   ", ""},
      {"", ""},
  };
  // The brackets make leading and trailing white space visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(NormalizeWIFIBSSID(c.in), c.out) << "[" << c.in << "]";
}

}  // namespace
}  // namespace quorlane::adapter
