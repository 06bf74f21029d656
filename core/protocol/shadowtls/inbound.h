// The ShadowTLS inbound: relays each client's TLS handshake to a real TLS
// server and routes the stream that follows, to the inbound named by the
// listen option "detour" (the inner protocol).
#pragma once

#include <memory>

#include "core/adapter/inbound.h"
#include "core/protocol/shadowtls/options/shadowtls.h"
#include "core/protocol/shadowtls/wire/service.h"
#include "core/transport/listener/listening_inbound.h"

namespace quorlane::shadowtls {

class Inbound final : public listener::ListeningInbound {
 public:
  Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, std::unique_ptr<Service> service,
          std::string detour);
  using ListeningInbound::Listen;

 private:
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;

  std::unique_ptr<Service> service_;
  std::string detour_;
};

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::ShadowTLSInboundOptions options);

}  // namespace quorlane::shadowtls
