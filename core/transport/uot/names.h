// The reserved destination names by which UDP-over-TCP clients mark a
// stream that carries a UDP flow: one for legacy (version 1) streams, one
// for version 2 streams. Compared exactly, whatever the port.
#pragma once

#include <string_view>

namespace quorlane::uot {

inline constexpr std::string_view kLegacyMagicAddress = "uot.quorlane.arpa";
inline constexpr std::string_view kMagicAddress = "v2.uot.quorlane.arpa";

inline bool IsMagicAddress(std::string_view domain) { return domain == kLegacyMagicAddress || domain == kMagicAddress; }

}  // namespace quorlane::uot
