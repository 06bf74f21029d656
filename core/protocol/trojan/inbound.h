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
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;

  // Routes what the handshake asked for, as the rest of the session.
  network::Task<Error> Route(Request request, network::Socksaddr source);
  // Authenticated streams, flows and fallbacks, each routed in the
  // session's task.
  network::Task<Error> RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata);
  network::Task<Error> RoutePackets(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata);
  // trojan-go's multiplexed connection: each of its streams routed as one
  // of the connection's user, until the connection ends.
  network::Task<Error> RouteMux(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata);
  network::Task<Error> RouteFallback(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata);
  // Closes a connection the inbound will not serve.
  static network::Task<Error> Refuse(network::ConnPtr conn);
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
