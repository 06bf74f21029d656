// Feeds arbitrary datagrams to the ICMP echo reply check (the first byte
// chooses a raw or a datagram socket): it never reads past the datagram,
// and what it accepts is an echo reply with our sequence number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/icmp_echo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool raw = data[0] & 1;
  std::span<const uint8_t> datagram(data + 1, size - 1);
  if (!corvane::platform::IsEchoReply(datagram, raw, 0x1234, 0x0007)) return 0;
  size_t offset = raw ? static_cast<size_t>(datagram[0] & 0x0f) * 4 : 0;
  if (datagram.size() < offset + 8 || datagram[offset] != 0 || datagram[offset + 7] != 7) std::abort();
  return 0;
}
