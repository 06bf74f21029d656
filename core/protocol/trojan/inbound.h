// The Trojan inbound: serves Trojan clients over TLS (or plain TCP) and
// routes what they ask for; connections that are not valid requests go to
// the configured fallback server, chosen by the negotiated ALPN when asked.
#pragma once

#include <map>
#include <memory>

#include "core/adapter/inbound.h"
#include "core/protocol/trojan/options/trojan.h"
#include "core/protocol/trojan/wire/service.h"
#include "core/transport/listener/transport_inbound.h"

namespace quorlane::trojan {

class Inbound final : public listener::TransportInbound {
 public:
  struct Fallback {
    network::Socksaddr fallback;  // invalid when there is no default target
    std::map<std::string, network::Socksaddr> by_alpn;
  };
  // `router` is the inbound's own wrapper, closed with it.
  Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, std::vector<option::TrojanUser> users);
  // Builds the service; the fallback handler exists only when `fallback` is set.
  Error Init(std::optional<Fallback> fallback);

  using ListeningInbound::Listen;

 private:
  network::Task<void> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                            adapter::CloseHandlerFunc on_close) override;

  // Routes what the handshake asked for, as the rest of the session.
  network::Task<void> Route(Request request, network::Socksaddr source, adapter::CloseHandlerFunc on_close);
  // Authenticated streams, flows and fallbacks, each routed in the
  // session's task.
  network::Task<void> RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                  adapter::CloseHandlerFunc on_close);
  network::Task<void> RoutePackets(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                                   adapter::CloseHandlerFunc on_close);
  // trojan-go's multiplexed connection: each of its streams routed as one
  // of the connection's user, until the connection ends.
  network::Task<void> RouteMux(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                               adapter::CloseHandlerFunc on_close);
  network::Task<void> RouteFallback(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                    adapter::CloseHandlerFunc on_close);
  // Closes a connection the inbound will not serve.
  static network::Task<void> Refuse(network::ConnPtr conn, adapter::CloseHandlerFunc on_close);
  // The user's name, or its position when the name is empty; false when the
  // context names no user.
  bool FillUser(const Context& ctx, adapter::InboundContext& metadata, std::string& shown) const;

  std::vector<option::TrojanUser> users_;
  std::unique_ptr<Service> service_;
  Fallback fallback_;
};

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::TrojanInboundOptions options);

}  // namespace quorlane::trojan
