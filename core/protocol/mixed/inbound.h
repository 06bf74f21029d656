// The local proxy inbounds. "mixed" serves the HTTP proxy and SOCKS4/4a/5
// on one port, told apart by the first byte; "http" and "socks" are the
// same inbound with one of the two servers.
#pragma once

#include <chrono>
#include <memory>

#include "core/adapter/inbound.h"
#include "core/transport/listener/listening_inbound.h"
#include "core/protocol/socks/wire/server.h"
#include "core/protocol/mixed/options/mixed.h"
#include "core/protocol/mixed/user_handlers.h"

namespace quorlane::mixed {

class Inbound final : public listener::ListeningInbound,
                      public adapter::TCPInjectableInbound,
                      public adapter::UDPInjectableInbound {
 public:
  // `type` is "mixed", "http" or "socks".
  Inbound(std::string type, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
          socks::ServerOptions server);

  // A stream handed over by an inbound detour, served like an accepted one.
  network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  // A UDP flow handed over by an inbound detour: named after this inbound
  // and routed, as a UDP association's flow is.
  network::Task<Error> NewPacketFlow(Context ctx, network::PacketConnPtr conn,
                                     adapter::InboundContext metadata) override;
  // Opens the listener; UDP associations open their sockets through it.
  void Open(listener::Options options);

 private:
  // One session: the TLS and proxy handshakes, then, in the same task, the
  // routing of the stream asked for, up to the start of its relay.
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  // The proxy handshake: the stream or UDP association to route next, or
  // nothing when it served the connection's plain HTTP requests itself.
  network::Task<Result<socks::Request>> Handshake(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                                                  adapter::InboundContext& metadata);

  // Which protocol server a connection gets, fixed by the type.
  enum class Protocol { kSocks, kHttp, kByFirstByte };

  Protocol protocol_;
  // The HTTP inbound reports every failure, also a client that went away.
  bool logs_every_failure_;
  socks::UserHandlers handlers_;
  socks::ServerOptions server_;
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
