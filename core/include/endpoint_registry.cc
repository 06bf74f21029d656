/*
 * Builds a new endpoint registry on each call; both of its types are stubs, entered with an
 * options type and a message but no constructor.
 */
#include "core/include/registry.h"

#include "core/include/records.h"

namespace quorlane::include {

std::shared_ptr<adapter::EndpointRegistry> EndpointRegistry() {
  auto r = std::make_shared<adapter::EndpointRegistry>();
  using namespace option;
  r->RegisterStub<WireGuardEndpointOptions>(
      "wireguard", "WireGuard is not included in this build, rebuild with -tags with_wireguard");
  r->RegisterStub<TailscaleEndpointOptions>(
      "tailscale", "Tailscale is not included in this build, rebuild with -tags with_tailscale");
  return r;
}

}  // namespace quorlane::include
