// The base of every inbound that listens on sockets of its own: it owns
// the listener, the task group its sessions run in, the TLS server
// configuration and the UDP NAT table, starts them at the "start" stage
// and closes them in one order, so an inbound writes only its protocol.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/adapter/inbound.h"
#include "core/adapter/router.h"
#include "core/common/network/task_group.h"
#include "core/common/udpnat/service.h"
#include "core/transport/listener/handshake.h"
#include "core/transport/listener/listener.h"
#include "core/transport/tls/server.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::muxcool {
class Associations;
}

namespace quorlane::listener {

// The idle time-out of a NAT flow when the options give none.
inline constexpr std::chrono::seconds kDefaultUDPTimeout{300};

class ListeningInbound : public adapter::Inbound, public std::enable_shared_from_this<ListeningInbound> {
 public:
  // `router` is what the inbound routes through.
  ListeningInbound(std::string type, std::string tag, adapter::RouterPtr router, adapter::LoggerPtr logger);
  ~ListeningInbound() override;

  std::string Type() const final { return type_; }
  std::string Tag() const final { return tag_; }
  // At "start": the TLS configuration, then the sockets.
  Error Start(adapter::StartStage stage) final;
  // The sockets, the NAT table's flows and the TLS configuration first;
  // then what else feeds sessions (StopFeeds); then the sessions, ended
  // by closing their connections and, off the I/O threads, waited for;
  // last the router wrapper the inbound made, if it owns one.
  Error Close() final;

  // Null until Listen.
  const std::shared_ptr<listener::Listener>& Listener() const { return listener_; }
  // Accepted connections are TLS server connections first, unless a
  // transport owns TLS (`Serve` decides); started and closed here.
  void SetTLSConfig(tls::TLSServerConfigPtr config) { tls_config_ = std::move(config); }
  // Shortens the handshake deadline (tests).
  void SetHandshakeTimeout(std::chrono::nanoseconds timeout) { handshake_timeout_ = timeout; }
  // How long an XUDP flow's association outlives its carrying connection,
  // waiting for the client to come back; zero is the default UDP time-out.
  void SetXudpLinger(std::chrono::nanoseconds linger);

 protected:
  // Opens the listener over `options`, whose handlers are this inbound's:
  // accepted connections go to Serve, datagrams to NewPacket (with their
  // control data when the sockets are transparent). Called once, after
  // the inbound is owned by a shared pointer.
  void Listen(Options options);
  // Puts the NAT table in front of the datagrams: each new client (and,
  // `per_destination`, each destination of it) becomes a flow handed to
  // NewNatFlow. A time-out of zero is the default. The table has a shard
  // for each UDP socket the listener may read, so a datagram is fed
  // through the shard of the socket it came in on. Called after Listen.
  void UseNat(const Context& ctx, udpnat::Service::PrepareFunc prepare, std::chrono::nanoseconds timeout,
              bool per_destination = false);
  // Marks the router as a wrapper of the inbound's own (multiplex,
  // UDP-over-TCP), closed with it.
  void OwnRouter() { owns_router_ = true; }

  // One accepted connection, on the listener's task for it; returns how
  // the session ended.
  virtual network::Task<Error> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata);
  // One datagram from the read task of the listener's UDP socket `socket`.
  virtual void NewPacket(network::Buffer& buffer, network::Socksaddr source, size_t socket);
  virtual void NewPacket(network::Buffer& buffer, std::span<const std::byte> oob, network::Socksaddr source);
  // A new flow of the NAT table.
  virtual void NewNatFlow(Context ctx, network::PacketConnPtr flow, network::Socksaddr source,
                          network::Socksaddr destination);
  // Opens the sockets at "start"; an inbound that serves them itself (a
  // transport) overrides it.
  virtual Error StartListening() { return listener_->Start(); }
  // Stops what feeds sessions besides the listener (a transport, a
  // service); runs before the sessions are ended.
  virtual Error StopFeeds() { return {}; }
  // Lets `transport` serve the listener's sockets instead of its accept
  // loop: one serve task per network of the transport, in the inbound's
  // group; an abnormal end is logged as "transport serve error: …".
  Error ServeTransport(const v2ray::ServerTransportPtr& transport);

  // Serves a Mux.Cool session on `conn` (a request of the Mux command by
  // `user`, shown as `shown`): each sub-connection is routed on a task of
  // the group with `metadata` and its own destination, logged as
  // "[shown] inbound connection to …" or "… inbound packet connection to …".
  // An XUDP flow whose global ID the same user's earlier flow had, within
  // the linger time, joins that flow instead (same socket toward the
  // peers). Returns the error that ended the session, none after a clean end.
  network::Task<Error> ServeMuxCool(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                    std::string shown);

  // Routes a flow that has no session of its own (a NAT flow) on a task
  // of the group, to its end; Close ends it by closing the flow.
  void SpawnFlowRoute(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata);
  // Runs `task`, which serves `conn`, in the group; Close ends it by
  // closing `conn`.
  void SpawnFlow(const network::PacketConnPtr& conn, network::Task<void> task);
  // Runs `session` in the inbound's group; Close ends it by closing `conn` with a reset.
  void SpawnSession(const network::ConnPtr& conn, network::Task<void> session);
  // Serves a stream that did not come from the listener (handed over by
  // a detour, accepted by a transport) as an accepted one; the caller
  // waits for its end. It runs in the group, so the inbound's Close ends
  // it as it ends the listener's sessions.
  network::Task<Error> ServeHandedOver(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata);
  network::TaskGroup& Tasks() { return tasks_; }
  udpnat::Service& Nat() { return *udp_nat_; }
  const tls::TLSServerConfigPtr& TLSConfig() const { return tls_config_; }
  std::chrono::nanoseconds HandshakeTimeout() const { return handshake_timeout_; }

  template <typename T>
  std::shared_ptr<T> SharedAs() {
    return std::static_pointer_cast<T>(shared_from_this());
  }

  adapter::RouterPtr router_;
  adapter::LoggerPtr logger_;

 private:
  network::Task<void> RouteMuxCoolSub(Context ctx, adapter::InboundContext metadata, std::string shown,
                                      network::ConnPtr stream, network::PacketConnPtr packets,
                                      network::Socksaddr destination);

  // The listener's handlers, sharing the inbound's ownership, so a
  // connection being served keeps the inbound alive.
  struct Handlers final : adapter::StreamSink, PacketHandler, OOBPacketHandler {
    explicit Handlers(ListeningInbound* inbound) : inbound(inbound) {}
    network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override {
      return inbound->Serve(std::move(ctx), std::move(conn), std::move(metadata));
    }
    void NewPacketEx(network::Buffer& buffer, network::Socksaddr source, size_t socket) override {
      inbound->NewPacket(buffer, std::move(source), socket);
    }
    void NewPacketEx(network::Buffer& buffer, std::span<const std::byte> oob, network::Socksaddr source) override {
      inbound->NewPacket(buffer, oob, std::move(source));
    }
    ListeningInbound* inbound;
  };

  std::string type_;
  std::string tag_;
  bool owns_router_ = false;
  std::chrono::nanoseconds handshake_timeout_ = kHandshakeTimeout;
  Handlers handlers_{this};
  std::shared_ptr<listener::Listener> listener_;
  tls::TLSServerConfigPtr tls_config_;
  std::shared_ptr<udpnat::Service> udp_nat_;
  std::shared_ptr<muxcool::Associations> xudp_;
  // Sessions started here rather than on the listener's accept (streams
  // handed over by a detour, refusals, a transport's serve loops, watches
  // of UDP associations).
  network::TaskGroup tasks_;
};

}  // namespace quorlane::listener
