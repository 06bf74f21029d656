// The rates a Hysteria record states: "up" and "down" when given and not
// 0, else "up_mbps" and "down_mbps" in Mbit/s.
#pragma once

#include <cstdint>
#include <optional>

#include "core/option/byte_size.h"

namespace quorlane::hysteria {

inline uint64_t RateOf(const std::optional<option::BandwidthValue>& rate, int64_t mbps) {
  if (rate && rate->bytes_per_second != 0) return rate->bytes_per_second;
  return mbps > 0 ? static_cast<uint64_t>(mbps) * 125000 : 0;
}

}  // namespace quorlane::hysteria
