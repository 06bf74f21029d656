/*
 * Builds the SOCKS inbound on the shared proxy constructor; the type "socks" fixes the protocol
 * without a look at the first byte, and the system proxy is left alone.
 */
#include "core/protocol/mixed/socks_inbound.h"

namespace quorlane::socks {

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::SocksInboundOptions options) {
  return std::shared_ptr<adapter::Inbound>(
      mixed::NewProxyInbound("socks", ctx, std::move(router), std::move(logger), tag, options, options.users, false));
}

}  // namespace quorlane::socks
