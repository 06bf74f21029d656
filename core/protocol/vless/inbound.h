// The VLESS inbound: serves VLESS clients over TLS (or plain TCP, or a V2Ray
// transport) and routes what they ask for, with the Vision flow for the
// users that have it.
#pragma once

#include <memory>

#include "core/adapter/inbound.h"
#include "core/option/vless.h"
#include "core/protocol/vless/wire/service.h"
#include "core/transport/listener/transport_inbound.h"

namespace quorlane::vless {

class Inbound final : public listener::TransportInbound {
 public:
  // `router` is the inbound's own wrapper, closed with it.
  Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, std::vector<option::VLESSUser> users);

  using ListeningInbound::Listen;

 private:
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;

  network::Task<Error> Route(Accepted accepted, adapter::InboundContext metadata);
  // The user's name, or its number when the name is empty; false when the
  // context names no user.
  bool FillUser(const Context& ctx, adapter::InboundContext& metadata, std::string& shown) const;

  std::vector<option::VLESSUser> users_;
  Service service_;
};

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::VLESSInboundOptions options);

}  // namespace quorlane::vless
