// Dialing through another outbound, named by tag and found at first use.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/adapter/outbound_manager.h"
#include "core/common/network/dialer.h"

namespace quorlane::dialer {

class DetourDialer final : public network::Dialer {
 public:
  DetourDialer(std::shared_ptr<adapter::OutboundManager> outbound_manager, std::string detour, bool legacy_dns_dialer);

  // The outbound, resolved once; a failed resolution is kept for good.
  Result<network::Dialer*> Dialer();

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  // The resolved outbound; null after a failed resolution.
  network::Dialer* Upstream() const override;

 private:
  void Resolve();

  // Weak: the manager owns the outbound whose dialer this is, and a strong
  // reference would keep the closed core's outbounds and router alive.
  std::weak_ptr<adapter::OutboundManager> outbound_manager_;
  std::string detour_;
  bool legacy_dns_dialer_;
  adapter::OutboundPtr dialer_;
  mutable std::once_flag init_once_;
  Error init_err_;
};

}  // namespace quorlane::dialer
