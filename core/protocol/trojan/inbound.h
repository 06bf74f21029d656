// The Trojan inbound: serves Trojan clients over TLS (or plain TCP) and
// routes what they ask for; connections that are not valid requests go to
// the configured fallback server, chosen by the negotiated ALPN when asked.
#pragma once

#include <map>
#include <memory>

#include "core/adapter/inbound.h"
#include "core/common/network/task_group.h"
#include "core/protocol/trojan/options/trojan.h"
#include "core/protocol/trojan/wire/service.h"
#include "core/transport/listener/handshake.h"
#include "core/transport/listener/listener.h"
#include "core/transport/tls/server.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::trojan {

class Inbound final : public adapter::Inbound,
                      public adapter::InboundAdapter,
                      public adapter::TCPInjectableInbound,
                      public v2ray::ServerTransportHandler,
                      public std::enable_shared_from_this<Inbound> {
 public:
  struct Fallback {
    network::Socksaddr fallback;  // invalid when there is no default target
    std::map<std::string, network::Socksaddr> by_alpn;
  };
  Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, std::vector<option::TrojanUser> users);
  // Builds the service; the fallback handler exists only when `fallback` is set.
  Error Init(std::optional<Fallback> fallback);

  std::string Type() const override { return InboundAdapter::Type(); }
  std::string Tag() const override { return InboundAdapter::Tag(); }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // A stream handed over by an inbound detour, served like an accepted one.
  void NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                       adapter::CloseHandlerFunc on_close) override;
  // A stream accepted by the transport server.
  void NewConnectionEx(Context ctx, network::ConnPtr conn, network::Socksaddr source, network::Socksaddr destination,
                       adapter::CloseHandlerFunc on_close) override;
  network::Task<void> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                            adapter::CloseHandlerFunc on_close);

  std::shared_ptr<listener::StreamHandler> StreamHandler() { return {shared_from_this(), &accepted_}; }
  void SetListener(std::shared_ptr<listener::Listener> listener) { listener_ = std::move(listener); }
  void SetTLSConfig(tls::TLSServerConfigPtr config) { tls_config_ = std::move(config); }
  void SetTransport(v2ray::ServerTransportPtr transport) { transport_ = std::move(transport); }
  // Shortens the request header's deadline (tests).
  void SetHandshakeTimeout(std::chrono::nanoseconds timeout) { handshake_timeout_ = timeout; }

 private:
  struct Accepted final : listener::StreamHandler {
    explicit Accepted(Inbound* inbound) : inbound(inbound) {}
    network::Task<void> NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                        adapter::CloseHandlerFunc on_close) override {
      return inbound->Serve(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    }
    Inbound* inbound;
  };

  // The service's callbacks for authenticated streams, flows and fallbacks.
  void RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                   adapter::CloseHandlerFunc on_close);
  void RoutePackets(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                    adapter::CloseHandlerFunc on_close);
  void RouteFallback(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                     adapter::CloseHandlerFunc on_close);
  // Closes a connection the inbound will not serve.
  void Refuse(network::ConnPtr conn, adapter::CloseHandlerFunc on_close);
  // The user's name, or its position when the name is empty; false when the
  // context names no user.
  bool FillUser(const Context& ctx, adapter::InboundContext& metadata, std::string& shown) const;

  adapter::RouterPtr router_;
  adapter::LoggerPtr logger_;
  std::vector<option::TrojanUser> users_;
  std::unique_ptr<Service> service_;
  Fallback fallback_;
  std::shared_ptr<listener::Listener> listener_;
  tls::TLSServerConfigPtr tls_config_;
  v2ray::ServerTransportPtr transport_;
  std::string detour_;
  std::chrono::nanoseconds handshake_timeout_ = listener::kHandshakeTimeout;
  Accepted accepted_{this};
  // The transport's serve loops, handed-over streams and refusals; Close
  // ends and waits for them.
  network::TaskGroup tasks_;
};

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::TrojanInboundOptions options);

}  // namespace quorlane::trojan
