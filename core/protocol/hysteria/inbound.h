// The Hysteria inbound: serves Hysteria clients on its UDP socket and
// routes their authenticated streams and UDP flows with the user's name.
#pragma once

#include <memory>

#include "core/option/hysteria.h"
#include "core/protocol/hysteria/wire/server.h"
#include "core/transport/listener/listening_inbound.h"

namespace quorlane::hysteria {

class Inbound final : public listener::ListeningInbound, public ServerHandler {
 public:
  Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, std::vector<std::string> user_names);
  void SetServer(std::shared_ptr<Server> server) { server_ = std::move(server); }

  void NewStream(Context ctx, network::ConnPtr stream, network::Socksaddr source,
                 network::Socksaddr destination) override;
  void NewPacketFlow(Context ctx, network::PacketConnPtr flow, network::Socksaddr source,
                     network::Socksaddr destination) override;
  using ListeningInbound::Listen;

 private:
  Error StartListening() override;
  Error StopFeeds() override;
  adapter::InboundContext Metadata(const Context& ctx, network::Socksaddr source, network::Socksaddr destination,
                                   bool packet);

  std::vector<std::string> user_names_;
  std::shared_ptr<Server> server_;
  network::Socksaddr listen_addr_;
  std::string detour_;
};

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::HysteriaInboundOptions options);

}  // namespace quorlane::hysteria
