// The local proxy inbounds. "mixed" serves the HTTP proxy and SOCKS4/4a/5
// on one port, told apart by the first byte; "http" and "socks" are the
// same inbound with one of the two servers.
#pragma once

#include <chrono>
#include <memory>

#include "core/adapter/inbound.h"
#include "core/transport/listener/handshake.h"
#include "core/transport/listener/listener.h"
#include "core/protocol/socks/wire/server.h"
#include "core/transport/tls/server.h"
#include "core/protocol/mixed/options/mixed.h"
#include "core/protocol/mixed/user_handlers.h"

namespace quorlane::mixed {

class Inbound final : public adapter::Inbound,
                      public adapter::InboundAdapter,
                      public adapter::TCPInjectableInbound,
                      public std::enable_shared_from_this<Inbound> {
 public:
  // `type` is "mixed", "http" or "socks".
  Inbound(std::string type, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
          socks::ServerOptions server);

  std::string Type() const override { return InboundAdapter::Type(); }
  std::string Tag() const override { return InboundAdapter::Tag(); }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // A stream handed over by an inbound detour, served like an accepted one.
  void NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                       adapter::CloseHandlerFunc on_close) override;
  // Serves one connection to its end or its failure.
  network::Task<void> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                            adapter::CloseHandlerFunc on_close);

  // The listener's handler for accepted connections; it shares the
  // inbound's ownership, so a connection being served keeps it alive.
  std::shared_ptr<listener::StreamHandler> StreamHandler() { return {shared_from_this(), &accepted_}; }
  void SetListener(std::shared_ptr<listener::Listener> listener);
  // Shortens the handshake deadline (tests).
  void SetHandshakeTimeout(std::chrono::nanoseconds timeout) { handshake_timeout_ = timeout; }
  // Connections are TLS server connections first.
  void SetTLSConfig(tls::TLSServerConfigPtr config) { tls_config_ = std::move(config); }

 private:
  struct Accepted final : listener::StreamHandler {
    explicit Accepted(Inbound* inbound) : inbound(inbound) {}
    network::Task<void> NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                        adapter::CloseHandlerFunc on_close) override {
      return inbound->Serve(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    }
    Inbound* inbound;
  };

  // Takes `metadata` from the caller's task, which waits for this one.
  network::Task<Error> NewConnection(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                                     adapter::CloseHandlerFunc on_close, adapter::InboundContext& metadata);

  // Which protocol server a connection gets, fixed by the type.
  enum class Protocol { kSocks, kHttp, kByFirstByte };

  Protocol protocol_;
  // The HTTP inbound reports every failure, also a client that went away.
  bool logs_every_failure_;
  adapter::LoggerPtr logger_;
  socks::UserHandlers handlers_;
  socks::ServerOptions server_;
  std::shared_ptr<listener::Listener> listener_;
  std::chrono::nanoseconds handshake_timeout_ = listener::kHandshakeTimeout;
  Accepted accepted_{this};
  tls::TLSServerConfigPtr tls_config_;
  // Streams handed over by a detour while in their handshake, and the
  // watches of UDP associations.
  network::TaskGroup tasks_;
};

// An inbound of `type` listening as `listen` says.
std::shared_ptr<Inbound> NewProxyInbound(const std::string& type, const Context& ctx, adapter::RouterPtr router,
                                         adapter::LoggerPtr logger, const std::string& tag,
                                         const option::ListenOptions& listen,
                                         const std::vector<option::AuthUser>& users, bool set_system_proxy);

// The "mixed" or "http" inbound, over TLS when "tls" is enabled.
Result<std::shared_ptr<adapter::Inbound>> NewInboundOfType(const std::string& type, const Context& ctx,
                                                           adapter::RouterPtr router, adapter::LoggerPtr logger,
                                                           const std::string& tag,
                                                           const option::HTTPMixedInboundOptions& options);

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::HTTPMixedInboundOptions options);

}  // namespace quorlane::mixed
