/*
 * Maps a name to a QUIC congestion controller by exact, case-sensitive match, so BBR in capitals
 * is an error that quotes the name.
 */
#include "core/protocol/tuic/wire/congestion.h"

#include <string>

namespace quorlane::tuic {

Result<quic::Congestion> CongestionFromName(std::string_view name) {
  if (name.empty() || name == "cubic") return quic::Congestion::kCubic;
  if (name == "new_reno") return quic::Congestion::kReno;
  if (name == "bbr") return quic::Congestion::kBBR;
  return Error::New("unknown congestion control algorithm: " + std::string(name));
}

}  // namespace quorlane::tuic
