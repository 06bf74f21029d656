// The AnyTLS inbound: serves AnyTLS clients over TLS (or plain TCP) and
// routes every stream of their sessions; streams to the UDP-over-TCP
// marker names carry UDP flows.
#pragma once

#include <memory>

#include "core/adapter/inbound.h"
#include "core/protocol/anytls/options/anytls.h"
#include "core/protocol/anytls/wire/service.h"
#include "core/transport/listener/listening_inbound.h"

namespace quorlane::anytls {

class Inbound final : public listener::ListeningInbound {
 public:
  // `router` is the inbound's own UDP-over-TCP wrapper, closed with it.
  Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, std::unique_ptr<Service> service);
  using ListeningInbound::Listen;
  // The listen option "detour", carried in every routed stream's record.
  void SetDetour(std::string detour) { detour_ = std::move(detour); }

 private:
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  // One stream of an authenticated session.
  network::Task<void> RouteStream(Context ctx, network::ConnPtr stream, network::Socksaddr source,
                                  network::Socksaddr destination, std::string user);

  std::unique_ptr<Service> service_;
  std::string detour_;
};

// The scheme text of the "padding_scheme" lines: joined by line feeds, or
// the default scheme when there are none.
std::string PaddingSchemeText(const std::vector<std::string>& lines);

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::AnyTLSInboundOptions options);

}  // namespace quorlane::anytls
