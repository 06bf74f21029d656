// The inbound of a QUIC-based proxy server whose clients authenticate as
// users: it serves `Server` on its UDP socket with the TLS layer's
// certificate, and routes the streams and UDP flows the server hands over
// (as `Handler`) with the name of the user `UserOf` finds in their context.
// Server: SetTLS(ServerTLS), Start(PacketConnPtr), Close().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/log/id.h"
#include "core/transport/listener/listening_inbound.h"
#include "core/transport/listener/user_metadata.h"
#include "core/transport/quic/server_tls.h"

namespace quorlane::quic {

template <class Server, class Handler, std::optional<int> (*UserOf)(const Context&)>
class UserInbound final : public listener::ListeningInbound, public Handler {
 public:
  UserInbound(std::string type, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
              std::vector<std::string> user_names)
      : ListeningInbound(std::move(type), std::move(tag), std::move(router), std::move(logger)),
        user_names_(std::move(user_names)) {}
  void SetServer(std::shared_ptr<Server> server) { server_ = std::move(server); }
  // The router is a wrapper of the inbound's own (UDP-over-TCP), closed with it.
  void OwnsRouter() { OwnRouter(); }

  // Each stream and flow is routed on a task of the inbound's group, to
  // its end; the task holds the inbound.
  void NewStream(Context ctx, network::ConnPtr stream, network::Socksaddr source,
                 network::Socksaddr destination) override {
    ctx = log::ContextWithNewID(ctx);
    auto metadata = Metadata(ctx, source, destination, false);
    auto route = [](std::shared_ptr<UserInbound> self, Context ctx, network::ConnPtr stream,
                    adapter::InboundContext metadata) -> network::Task<void> {
      (void)co_await self->router_->RouteStream(std::move(ctx), std::move(stream), std::move(metadata));
    };
    network::ConnPtr session = stream;
    SpawnSession(session,
                 route(this->template SharedAs<UserInbound>(), std::move(ctx), std::move(stream), std::move(metadata)));
  }
  void NewPacketFlow(Context ctx, network::PacketConnPtr flow, network::Socksaddr source,
                     network::Socksaddr destination) override {
    ctx = log::ContextWithNewID(ctx);
    SpawnFlowRoute(ctx, std::move(flow), Metadata(ctx, source, destination, true));
  }
  using ListeningInbound::Listen;

 private:
  Error StartListening() override {
    detour_ = Listener()->ListenOptions().detour;
    auto tls = ServerTLSFrom(TLSConfig());
    if (!tls) return tls.error();
    server_->SetTLS(std::move(*tls));
    auto socket = Listener()->ListenUDP();
    if (!socket) return socket.error();
    listen_addr_ = (*socket)->LocalAddr();
    return server_->Start(*socket);
  }
  Error StopFeeds() override { return server_ ? server_->Close() : Error{}; }
  adapter::InboundContext Metadata(const Context& ctx, network::Socksaddr source, network::Socksaddr destination,
                                   bool packet) {
    int user = UserOf(ctx).value_or(-1);
    std::string name = user >= 0 && static_cast<size_t>(user) < user_names_.size() ? user_names_[user] : std::string();
    // The type's text lives until the record has copied it.
    return listener::AcceptedMetadata(ctx, logger_,
                                      {Type(), Tag(), detour_, listen_addr_, source, destination, name, packet});
  }

  std::vector<std::string> user_names_;
  std::shared_ptr<Server> server_;
  network::Socksaddr listen_addr_;
  std::string detour_;
};

}  // namespace quorlane::quic
