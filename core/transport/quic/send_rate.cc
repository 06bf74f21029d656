#include "core/transport/quic/send_rate.h"

#include <atomic>

namespace quorlane::quic {

void HoldSendRate(Connection& conn, uint64_t rate, const log::ContextLoggerPtr& logger, const Context& ctx) {
  if (conn.SetSendRate(rate) || rate == 0) return;
  static std::atomic<bool> warned{false};
  if (logger && !warned.exchange(true))
    logger->WarnContext(ctx, Wrap("Brutal congestion control unavailable, sending under BBR", BrutalUnavailable()));
}

}  // namespace quorlane::quic
