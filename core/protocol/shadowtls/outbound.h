// The ShadowTLS outbound: dials the ShadowTLS server, borrows the
// handshake of the TLS server behind it and returns the stream that
// follows, on which an inner protocol's outbound speaks.
#pragma once

#include "core/adapter/outbound_manager.h"
#include "core/protocol/shadowtls/options/shadowtls.h"
#include "core/protocol/shadowtls/wire/service.h"

namespace quorlane::shadowtls {

class Outbound final : public adapter::AdaptedOutbound {
 public:
  Outbound(std::string tag, std::vector<std::string> dependencies, network::Socksaddr server,
           network::DialerPtr dialer, int version, std::string password, TLSHandshake handshake);
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;

 private:
  network::Socksaddr server_;
  network::DialerPtr dialer_;
  int version_;
  std::string password_;
  TLSHandshake handshake_;
};

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::ShadowTLSOutboundOptions options);

}  // namespace quorlane::shadowtls
