// What the SOCKS, HTTP and mixed inbounds do with each stream or flow their
// protocol server accepted: name the inbound and the admitted user, log
// it, and hand it to the router.
#pragma once

#include <memory>
#include <string>

#include "core/adapter/registries.h"
#include "core/adapter/router.h"
#include "core/adapter/upstream.h"
#include "core/log/logger.h"

namespace quorlane::socks {

class UserHandlers {
 public:
  UserHandlers(std::string type, std::string tag, adapter::RouterPtr router, adapter::LoggerPtr logger)
      : type_(std::move(type)), tag_(std::move(tag)), router_(std::move(router)), logger_(std::move(logger)) {}

  void NewUserConnection(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                         adapter::CloseHandlerFunc on_close) const;
  void StreamUserPacketConnection(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                                  adapter::CloseHandlerFunc on_close) const;
  // The server-facing handler for one accepted connection, filling a copy
  // of `metadata` for every stream or flow.
  std::shared_ptr<adapter::UpstreamHandlerAdapterEx> For(std::shared_ptr<const UserHandlers> self,
                                                         const adapter::InboundContext& metadata) const;

 private:
  std::string type_;
  std::string tag_;
  adapter::RouterPtr router_;
  adapter::LoggerPtr logger_;
};

}  // namespace quorlane::socks
