// URL testing: how quickly an outbound fetches a test URL with one HEAD
// request over one connection dialled through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/common/context.h"
#include "core/common/network/dialer.h"
#include "core/common/result.h"

namespace quorlane::urltest {

// The test URL used when a group names none; its host is a build setting.
const std::string& DefaultURL();

// The client gives up on the answer after this long.
inline constexpr std::chrono::seconds kClientTimeout{15};

// Whole milliseconds of `elapsed`, truncated; 65535 for anything longer
// rather than wrapping round to a small delay.
uint16_t DelayOf(std::chrono::nanoseconds elapsed);

// Dials `link` (the default URL when empty) through `dialer` and sends a
// HEAD request; any answer, whatever its status, yields the delay in
// milliseconds. Through a connection that handshakes with its first write
// the delay starts after the dial. Errors come back unchanged; nothing is
// logged or kept.
network::Task<Result<uint16_t>> URLTest(Context ctx, std::string link, network::DialerPtr dialer);

}  // namespace quorlane::urltest
