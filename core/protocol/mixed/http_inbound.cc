/*
 * Builds the HTTP proxy inbound through the constructor it shares with the mixed inbound; the type
 * "http" is what turns off detection by first byte.
 */
#include "core/protocol/mixed/http_inbound.h"

namespace quorlane::http {

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::HTTPMixedInboundOptions options) {
  return mixed::NewInboundOfType("http", ctx, std::move(router), std::move(logger), tag, options);
}

}  // namespace quorlane::http
