// Puts a connection under Brutal at a negotiated rate, for the protocols
// whose ends agree on one.
#pragma once

#include "core/common/context.h"
#include "core/common/log/logger.h"
#include "core/transport/quic/connection.h"

namespace quorlane::quic {

// Hands `rate` (bytes per second; 0: congestion control decides) to the
// connection, which must have been made with Congestion::kBrutal. Where
// Brutal cannot run, the connection stays on BBR and a warning says so,
// once per process. With `debug`, Brutal's state is logged at debug level
// once a second while it holds the rate (BrutalReportLine).
void HoldSendRate(Connection& conn, uint64_t rate, const log::ContextLoggerPtr& logger, const Context& ctx,
                  bool debug = false);

// "brutal: rate R B/s, ack rate A (L lost of T), pacing P B/s, window W B,
// rtt D"
std::string BrutalReportLine(const BrutalReport& report);

}  // namespace quorlane::quic
