/*
 * Ties a listener's accepted connections and datagrams to virtual methods that a protocol
 * overrides, and keeps the work they start in one task group. Listen installs the handlers and
 * comes first; UseNat then sizes its table from that listener, and Start opens the sockets.
 * Streams reach Serve from the listener or through ServeHandedOver, while new NAT flows reach
 * NewNatFlow. Close first shuts what brings in new work, then ends the tasks, and closes an owned
 * router last because sessions route through it.
 */
#include "core/transport/listener/listening_inbound.h"

#include "core/common/log/logger.h"
#include "core/common/network/end_signal.h"
#include "core/common/network/errors.h"
#include "core/common/network/io_pool.h"
#include "core/transport/muxcool/association.h"

namespace quorlane::listener {

ListeningInbound::ListeningInbound(std::string type, std::string tag, adapter::RouterPtr router,
                                   adapter::LoggerPtr logger)
    : router_(std::move(router)),
      logger_(std::move(logger)),
      type_(std::move(type)),
      tag_(std::move(tag)),
      xudp_(std::make_shared<muxcool::Associations>(kDefaultUDPTimeout)) {}

void ListeningInbound::SetXudpLinger(std::chrono::nanoseconds linger) {
  // Replaces the table made by the constructor, so this belongs before any session has used it. A
  // negative linger, like zero, becomes 300 seconds.
  xudp_ = std::make_shared<muxcool::Associations>(linger.count() > 0 ? linger : kDefaultUDPTimeout);
}

ListeningInbound::~ListeningInbound() = default;

void ListeningInbound::Listen(Options options) {
  auto self = shared_from_this();
  // The aliasing pointer addresses `handlers_` but shares the inbound's reference count, so a
  // locked handler keeps the whole inbound alive.
  options.conn_handler = std::shared_ptr<adapter::StreamSink>(self, &handlers_);
  // Transparent sockets carry each datagram's original destination as
  // control data.
  if (options.tproxy)
    options.oob_packet_handler = std::shared_ptr<OOBPacketHandler>(self, &handlers_);
  else
    options.packet_handler = std::shared_ptr<PacketHandler>(self, &handlers_);
  listener_ = listener::New(std::move(options));
}

// The shard count is read once, here: with one UDP socket per thread and a pool of at most 8
// threads it is 8, but 1 for transparent sockets, a reused address or no listener yet.
void ListeningInbound::UseNat(const Context& ctx, udpnat::Service::PrepareFunc prepare,
                              std::chrono::nanoseconds timeout, bool per_destination) {
  if (timeout.count() <= 0) timeout = kDefaultUDPTimeout;
  // The inbound owns the table, so a shared pointer in its callback would form a cycle and neither
  // would be freed.
  std::weak_ptr<ListeningInbound> weak = weak_from_this();
  udp_nat_ = std::make_shared<udpnat::Service>(
      std::move(prepare),
      [weak](Context ctx, network::PacketConnPtr flow, network::Socksaddr source, network::Socksaddr destination) {
        if (auto self = weak.lock())
          self->NewNatFlow(std::move(ctx), std::move(flow), std::move(source), std::move(destination));
        else
          (void)flow->Close();
      },
      timeout, ctx, per_destination, listener_ ? listener_->MaxUDPSockets() : 1);
}

Error ListeningInbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart || !listener_) return {};
  if (tls_config_) {
    // TLS starts before the sockets open, so the first accepted connection already finds it
    // running; if it fails, no socket is opened.
    if (Error err = tls_config_->Start()) return Wrap("create TLS config", err);
  }
  return StartListening();
}

// An error from TLS or the feeds takes the place of an earlier one, while the last two steps join
// theirs to it.
Error ListeningInbound::Close() {
  Error err = listener_ ? listener_->Close() : Error{};
  if (udp_nat_) udp_nat_->Close();
  xudp_->Close();
  if (tls_config_) {
    if (Error tls_err = tls_config_->Close()) err = tls_err;
  }
  if (Error feed_err = StopFeeds()) err = feed_err;
  // With nothing feeding them any more, closing their connections ends
  // the sessions.
  tasks_.StopAll();
  // Waiting on an I/O thread could block the very thread the tasks need to finish.
  if (!network::OnIoThread() && !tasks_.Wait()) err = Join({err, Error::New("inbound tasks did not end")});
  if (owns_router_) err = Join({err, router_->Close()});
  return err;
}

network::Task<Error> ListeningInbound::Serve(Context, network::ConnPtr conn, adapter::InboundContext) {
  (void)conn->Close();
  co_return ErrClosed();
}

// By default a datagram is dropped: the buffer stays with the read loop, which resets it for the
// next one.
void ListeningInbound::NewPacket(network::Buffer&, network::Socksaddr, size_t) {}

void ListeningInbound::NewPacket(network::Buffer&, std::span<const std::byte>, network::Socksaddr) {}

void ListeningInbound::NewNatFlow(Context, network::PacketConnPtr flow, network::Socksaddr, network::Socksaddr) {
  (void)flow->Close();
}

// Networks other than "tcp" and "udp" are skipped. If the second socket fails to open, the serve
// task of the first stays in the group until Close.
Error ListeningInbound::ServeTransport(const v2ray::ServerTransportPtr& transport) {
  // The serve loops hold the inbound, which holds the transport.
  auto serve = [](std::shared_ptr<ListeningInbound> self, network::Task<Error> task) -> network::Task<void> {
    // `self` is a parameter because the coroutine frame keeps parameters, whereas captures would
    // die with the lambda on return.
    Error err = co_await std::move(task);
    if (err && !network::IsClosedOrCanceled(err)) self->logger_->Error("transport serve error: ", err);
  };
  for (const auto& network : transport->Network()) {
    if (network == "tcp") {
      auto acceptor = listener_->ListenTCP();
      if (!acceptor) return acceptor.error();
      auto executor = (*acceptor)->get_executor();
      tasks_.Spawn(executor, serve(shared_from_this(), transport->Serve(*acceptor)));
    } else if (network == "udp") {
      auto socket = listener_->ListenUDP();
      if (!socket) return socket.error();
      auto executor = (*socket)->GetExecutor();
      tasks_.Spawn(executor, serve(shared_from_this(), transport->ServePacket(*socket)));
    }
  }
  return {};
}

void ListeningInbound::SpawnSession(const network::ConnPtr& conn, network::Task<void> session) {
  // A session cut mid-transfer resets its client, as the listener's do.
  tasks_.Spawn(conn->GetExecutor(), std::move(session), [stop = conn] {
    // Set before the close, since it decides how that close ends the connection.
    network::ResetWhenClosed(*stop);
    (void)stop->Close();
  });
}

void ListeningInbound::SpawnFlowRoute(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata) {
  // The task holds the inbound and with it the router.
  auto route = [](std::shared_ptr<ListeningInbound> self, Context ctx, network::PacketConnPtr conn,
                  adapter::InboundContext metadata) -> network::Task<void> {
    (void)co_await self->router_->RoutePacket(std::move(ctx), std::move(conn), std::move(metadata));
  };
  // Copied first: `conn` is moved into the route below, and SpawnFlow still needs the flow for its
  // executor and stop callback.
  network::PacketConnPtr flow = conn;
  SpawnFlow(flow, route(shared_from_this(), std::move(ctx), std::move(conn), std::move(metadata)));
}

void ListeningInbound::SpawnFlow(const network::PacketConnPtr& conn, network::Task<void> task) {
  tasks_.Spawn(conn->GetExecutor(), std::move(task), [stop = conn] { (void)stop->Close(); });
}

network::Task<Error> ListeningInbound::ServeHandedOver(Context ctx, network::ConnPtr conn,
                                                       adapter::InboundContext metadata) {
  // The session holds the inbound, so it is not freed under a stream it
  // still serves.
  auto serve = [](std::shared_ptr<ListeningInbound> self, Context ctx, network::ConnPtr conn,
                  adapter::InboundContext metadata, std::shared_ptr<network::EndSignal> end) -> network::Task<void> {
    end->Set(co_await self->Serve(std::move(ctx), std::move(conn), std::move(metadata)));
  };
  auto end = std::make_shared<network::EndSignal>();
  // `conn` is copied into the session, not moved, because SpawnSession reads it through a
  // reference.
  SpawnSession(conn, serve(shared_from_this(), std::move(ctx), conn, std::move(metadata), end));
  co_return co_await end->Wait();
}

}  // namespace quorlane::listener
