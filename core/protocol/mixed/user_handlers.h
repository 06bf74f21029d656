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

  void NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                       adapter::CloseHandlerFunc on_close) override;
  // The same as the next step of the caller's session.
  network::Task<void> RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                  adapter::CloseHandlerFunc on_close);
  void NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                             adapter::CloseHandlerFunc on_close) override;
  // The same as the next step of the caller's session.
  network::Task<void> RoutePacket(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                                  adapter::CloseHandlerFunc on_close);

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
