// The SOCKS inbound: a local SOCKS4, SOCKS4a and SOCKS5 proxy port whose
// accepted connections and UDP associations go to the router.
#pragma once

#include <memory>

#include "core/adapter/inbound.h"
#include "core/common/listener/listener.h"
#include "core/common/socks/server.h"
#include "core/option/socks_http.h"
#include "core/protocol/socks/user_handlers.h"

namespace quorlane::socks {

// Joins the managed inbound interface with the listener's stream callback. It is held by
// shared_ptr, since the listener options receive it as their handler.
class Inbound final : public adapter::Inbound,
                      public adapter::InboundAdapter,
                      public listener::StreamHandler,
                      public std::enable_shared_from_this<Inbound> {
 public:
  Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, ServerOptions server);

  // Both base classes offer Type and Tag, so these overrides settle the choice by forwarding to
  // the values InboundAdapter stores.
  std::string Type() const override { return InboundAdapter::Type(); }
  std::string Tag() const override { return InboundAdapter::Tag(); }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  network::Task<void> NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                      adapter::CloseHandlerFunc on_close) override;

  // Call this before Start: without a listener Start reports success but opens no port.
  void SetListener(std::shared_ptr<listener::Listener> listener) { listener_ = std::move(listener); }

 private:
  adapter::LoggerPtr logger_;
  // One instance serves all connections, and a handler is derived from it for each.
  std::shared_ptr<const UserHandlers> handlers_;
  ServerOptions server_;
  // Null until SetListener; Start and Close both check for that.
  std::shared_ptr<listener::Listener> listener_;
};

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::SocksInboundOptions options);

}  // namespace quorlane::socks
