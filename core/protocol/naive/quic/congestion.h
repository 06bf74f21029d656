// The congestion controller an HTTP/3 connection of the naive inbound
// runs, by its "quic_congestion_control" name.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/common/result.h"
#include "core/transport/quic/config.h"

namespace quorlane::naive {

// Incoming streams a connection may open over its life.
inline constexpr uint64_t kMaxIncomingStreams = uint64_t{1} << 60;

// Empty, "bbr" and "bbr_standard" run the original BBR, "bbr2" and
// "bbr2_variant" BBR version 2, "cubic" CUBIC and "reno" NewReno, each
// with the QUIC library's own windows and tuning; any other name fails.
Result<quic::Congestion> CongestionFor(std::string_view name);

}  // namespace quorlane::naive
