/*
 * An outbound that refuses all traffic: dialing and listening both log the destination and return
 * the same error, without opening a connection.
 */
#include "core/protocol/block/outbound.h"

#include "core/common/quote.h"
#include "core/common/log/logger.h"

namespace quorlane::block {

namespace {
// The system's EPERM, in the lower-case text peers and logs expect.
const Error& ErrBlocked() {
  // Created on first use and deliberately never freed, so the reference stays valid even while
  // other static objects are destroyed at exit.
  static const Error& err = *new Error(Error::New("operation not permitted"));
  return err;
}
}  // namespace

Outbound::Outbound(adapter::LoggerPtr logger, std::string tag)
    : AdaptedOutbound("block", std::move(tag), {"tcp", "udp"}), logger_(std::move(logger)) {}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string,
                                                              network::Socksaddr destination) {
  logger_->InfoContext(ctx, "blocked connection to ", Escape(destination.String()));
  // Fails without awaiting anything, so the caller gets the refusal at once instead of running
  // into a timeout.
  co_return ErrBlocked();
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  logger_->InfoContext(ctx, "blocked packet connection to ", Escape(destination.String()));
  co_return ErrBlocked();
}

Result<std::shared_ptr<adapter::Outbound>> New(const Context&, adapter::RouterPtr, adapter::LoggerPtr logger,
                                               const std::string& tag, option::StubOptions) {
  return std::shared_ptr<adapter::Outbound>(std::make_shared<Outbound>(std::move(logger), tag));
}

}  // namespace quorlane::block
