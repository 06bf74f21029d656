/*
 * Picks a dialer from the options: a detour tag gives one that forwards calls to the outbound of
 * that tag, and an empty tag gives one that answers with an error. The forwarding dialer keeps the
 * context it was built with for finding the outbound manager, while the call itself runs under the
 * caller's context. An unknown tag therefore surfaces at the first dial, not at construction.
 */
#include "core/common/dialer/dialer.h"

#include "core/adapter/outbound_manager.h"
#include "core/common/service/registry.h"

namespace quorlane::dialer {
namespace {

// Looks the detour up when it dials, so it may be created before its outbound.
class DetourDialer final : public network::Dialer {
 public:
  DetourDialer(Context ctx, std::string detour) : ctx_(std::move(ctx)), detour_(std::move(detour)) {}

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override {
    auto outbound = Find();
    if (!outbound) co_return outbound.error();
    co_return co_await (*outbound)->DialContext(std::move(ctx), std::move(network), std::move(destination));
  }

  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override {
    auto outbound = Find();
    if (!outbound) co_return outbound.error();
    co_return co_await (*outbound)->ListenPacket(std::move(ctx), std::move(destination));
  }

 private:
  // Nothing is cached: each dial repeats the lookup, so a tag that failed earlier works once its
  // outbound is registered. A missing manager and an unknown tag give different errors.
  Result<adapter::OutboundPtr> Find() const {
    auto manager = service::FromContext<adapter::OutboundManager>(ctx_);
    if (!manager) return Error::New("missing outbound manager");
    auto outbound = manager->Outbound(detour_);
    if (!outbound) return Error::New("outbound detour not found: " + detour_);
    return outbound;
  }

  Context ctx_;
  std::string detour_;
};

class UnavailableDialer final : public network::Dialer {
 public:
  network::Task<Result<network::ConnPtr>> DialContext(Context, std::string, network::Socksaddr) override {
    co_return Unavailable();
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Unavailable();
  }

 private:
  static Error Unavailable() { return Error::New("the default dialer is not available in this build"); }
};

}  // namespace

Result<network::DialerPtr> NewWithOptions(const Context& ctx, const option::DialerOptions& options, bool) {
  if (!options.detour.empty()) return network::DialerPtr(std::make_shared<DetourDialer>(ctx, options.detour));
  return network::DialerPtr(std::make_shared<UnavailableDialer>());
}

}  // namespace quorlane::dialer
