// How long an accepted client has to finish its handshake.
#pragma once

#include <chrono>

namespace quorlane::listener {

// One deadline over the whole request header of a proxy protocol served
// on an accepted connection (after any TLS handshake, which has its own
// limit): a client that stays silent or sends its header a byte at a time
// is closed once it passes, so such clients cannot use up the
// descriptors. The relay after the header is not bound by it.
inline constexpr std::chrono::seconds kHandshakeTimeout{15};

}  // namespace quorlane::listener
