// Feeds arbitrary datagrams to the NTP reply check: the first eight bytes
// are the request's nonce, the rest the server's datagram. It never reads
// past the datagram; what it accepts answers the nonce from a server of a
// valid stratum, and measuring it never overflows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/common/ntp/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t nonce = 0;
  for (size_t i = 0; i < 8; ++i) nonce = nonce << 8 | data[i];
  std::span<const std::byte> datagram(reinterpret_cast<const std::byte*>(data + 8), size - 8);
  auto reply = quorlane::ntp::ParseReply(datagram, nonce);
  if (!reply.ok()) return 0;
  if (reply->origin != nonce || reply->stratum == 0 || reply->stratum > 15 || reply->transmit == 0) std::abort();
  const auto now = quorlane::ntp::Clock::now();
  (void)quorlane::ntp::Measure(*reply, now, now);
  return 0;
}
