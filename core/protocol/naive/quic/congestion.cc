/*
 * Turns a configured congestion control name into the QUIC library's value. Names are compared
 * exactly, so "BBR" in capitals fails, with an error that quotes it.
 */
#include "core/protocol/naive/quic/congestion.h"

namespace quorlane::naive {

Result<quic::Congestion> CongestionFor(std::string_view name) {
  if (name.empty() || name == "bbr" || name == "bbr_standard") return quic::Congestion::kBBRv1;
  if (name == "bbr2" || name == "bbr2_variant") return quic::Congestion::kBBR;
  if (name == "cubic") return quic::Congestion::kCubic;
  if (name == "reno") return quic::Congestion::kReno;
  return Error::New("unknown quic congestion control: " + std::string(name));
}

}  // namespace quorlane::naive
