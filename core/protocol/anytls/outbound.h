// The AnyTLS outbound: streams leave as AnyTLS streams over pooled TLS
// sessions to the server, UDP flows as UDP-over-TCP version 2 inside them.
#pragma once

#include <memory>

#include "core/adapter/outbound_manager.h"
#include "core/protocol/anytls/options/anytls.h"
#include "core/protocol/anytls/wire/client.h"
#include "core/transport/tls/dialer.h"
#include "core/transport/uot/client.h"

namespace quorlane::anytls {

class Outbound final : public adapter::AdaptedOutbound {
 public:
  Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> dependencies,
           network::Socksaddr server, std::shared_ptr<tls::Dialer> dialer, ClientOptions client);

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  Error Close() override;

  const std::shared_ptr<Client>& SessionClient() const { return client_; }

 private:
  adapter::LoggerPtr logger_;
  network::Socksaddr server_;
  std::shared_ptr<tls::Dialer> dialer_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<uot::Client> uot_;
};

// The idle-session durations as applied: up to 5 s means 30 s.
std::chrono::nanoseconds EffectiveIdleDuration(std::chrono::nanoseconds configured);

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::AnyTLSOutboundOptions options);

}  // namespace quorlane::anytls
