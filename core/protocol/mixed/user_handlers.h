// What the SOCKS, HTTP and mixed inbounds do with each stream or flow their
// protocol server accepted: name the inbound and the admitted user, log
// it, and hand it to the router.
#pragma once

#include <memory>
#include <string>

#include "core/adapter/registries.h"
#include "core/adapter/router.h"
#include "core/adapter/connection_handler.h"
#include "core/common/log/logger.h"

namespace quorlane::socks {

// The protocol servers hand every stream and flow here, with the record
// of the connection it came on and its destination.
class UserHandlers final : public adapter::StreamSink, public adapter::PacketSink {
 public:
  UserHandlers(std::string type, std::string tag, adapter::RouterPtr router, adapter::LoggerPtr logger)
      : type_(std::move(type)), tag_(std::move(tag)), router_(std::move(router)), logger_(std::move(logger)) {}

  // Both as the next step of the caller's session; they return how the
  // stream or flow ended.
  network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  network::Task<Error> NewPacketFlow(Context ctx, network::PacketConnPtr conn,
                                     adapter::InboundContext metadata) override;

 private:
  // Lifts the handshake's deadline, names inbound and user, logs.
  void Admit(const Context& ctx, network::Conn& conn, adapter::InboundContext& metadata) const;
  // Names inbound and user of a flow, logs.
  void AdmitFlow(const Context& ctx, adapter::InboundContext& metadata) const;

  std::string type_;
  std::string tag_;
  adapter::RouterPtr router_;
  adapter::LoggerPtr logger_;
};

}  // namespace quorlane::socks
