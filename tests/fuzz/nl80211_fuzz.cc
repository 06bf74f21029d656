// The nl80211 readers of the Wi-Fi monitor over arbitrary bytes: the first
// byte picks the family id they are told to expect, the rest is the message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/nl80211.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint16_t family = data[0] == 0 ? 0x1c : data[0];
  // An aligned copy, as a receive buffer is.
  std::vector<std::byte> message(size - 1);
  if (size > 1) std::memcpy(message.data(), data + 1, size - 1);
  using namespace corvane::platform::nl80211;
  (void)ReadInterface(message, family);
  (void)ReadAssociated(message, family);
  (void)IsConnectionChange(message, family);
  return 0;
}
