/*
 * Forwards dials to an outbound looked up by its tag. The lookup is put off until the first call
 * of Dialer(), which DialContext, ListenPacket and Upstream share, so the outbound must be
 * registered with the manager by then. After that the stored pointer or the stored error answers.
 */
#include "core/transport/dialer/detour.h"

#include "core/transport/dialer/dialer.h"

namespace quorlane::dialer {

DetourDialer::DetourDialer(std::shared_ptr<adapter::OutboundManager> outbound_manager, std::string detour,
                           bool legacy_dns_dialer)
    : outbound_manager_(std::move(outbound_manager)),
      detour_(std::move(detour)),
      legacy_dns_dialer_(legacy_dns_dialer) {}

void DetourDialer::Resolve() {
  auto manager = outbound_manager_.lock();
  if (!manager) {
    init_err_ = Error::New("missing outbound manager");
    return;
  }
  auto outbound = manager->Outbound(detour_);
  if (!outbound) {
    init_err_ = Error::New("outbound detour not found: " + detour_);
    return;
  }
  // The legacy DNS flag lets a detour to an empty direct outbound pass.
  if (!legacy_dns_dialer_) {
    auto* direct = dynamic_cast<DirectDialer*>(outbound.get());
    if (direct && direct->IsEmpty()) {
      init_err_ = Error::New("detour to an empty direct outbound makes no sense");
      return;
    }
  }
  dialer_ = std::move(outbound);
}

Result<network::Dialer*> DetourDialer::Dialer() {
  // Concurrent first callers wait here until Resolve ends, so the fields it writes can be read
  // below without a lock.
  std::call_once(init_once_, [this] { Resolve(); });
  if (init_err_) return init_err_;
  return static_cast<network::Dialer*>(dialer_.get());
}

network::Task<Result<network::ConnPtr>> DetourDialer::DialContext(Context ctx, std::string network,
                                                                  network::Socksaddr destination) {
  auto dialer = Dialer();
  if (!dialer) co_return dialer.error();
  co_return co_await (*dialer)->DialContext(std::move(ctx), std::move(network), std::move(destination));
}

network::Task<Result<network::PacketConnPtr>> DetourDialer::ListenPacket(Context ctx, network::Socksaddr destination) {
  auto dialer = Dialer();
  if (!dialer) co_return dialer.error();
  co_return co_await (*dialer)->ListenPacket(std::move(ctx), std::move(destination));
}

network::Dialer* DetourDialer::Upstream() const {
  // Upstream is const but may be the first use, and resolving writes to the object.
  auto result = const_cast<DetourDialer*>(this)->Dialer();
  return result ? *result : nullptr;
}

}  // namespace quorlane::dialer
