/*
 * Hands a send rate to a connection and logs how that goes: a debug hook turns each Brutal report
 * into a line, and a refused rate brings a warning.
 */
#include "core/transport/quic/send_rate.h"

#include <atomic>
#include <cstdio>

#include "core/log/format.h"

namespace quorlane::quic {

void HoldSendRate(Connection& conn, uint64_t rate, const log::ContextLoggerPtr& logger, const Context& ctx,
                  bool debug) {
  if (debug && logger) {
    // The sink runs inside the controller: format only when the line is wanted.
    conn.SetBrutalDebug([logger, ctx](const BrutalReport& report) {
      if (logger->Wants(log::kLevelDebug)) logger->DebugContext(ctx, BrutalReportLine(report));
    });
  }
  // A rate of 0 asks for no Brutal, so a false result is then no reason to warn.
  if (conn.SetSendRate(rate) || rate == 0) return;
  static std::atomic<bool> warned{false};
  // exchange returns the old flag, so of several connections refused at once one warns; without a
  // logger the flag stays unset.
  if (logger && !warned.exchange(true))
    logger->WarnContext(ctx, Wrap("Brutal congestion control unavailable, sending under BBR", BrutalUnavailable()));
}

std::string BrutalReportLine(const BrutalReport& report) {
  char share[16];
  std::snprintf(share, sizeof share, "%.2f", report.ack_share);
  return "brutal: rate " + std::to_string(report.rate) + " B/s, ack rate " + share + " (" +
         std::to_string(report.lost) + " lost of " + std::to_string(report.acked + report.lost) + "), pacing " +
         std::to_string(static_cast<uint64_t>(report.pacing_bytes_per_second)) + " B/s, window " +
         std::to_string(report.cwnd) + " B, rtt " +
         log::FormatDuration(std::chrono::nanoseconds(report.smoothed_rtt_ns));
}

}  // namespace quorlane::quic
