// The TUIC inbound: serves TUIC clients on its UDP socket and routes their
// authenticated streams and UDP associations with the user's name; a
// stream to a UDP-over-TCP marker name becomes a UDP flow.
#pragma once

#include <memory>

#include "core/option/tuic.h"
#include "core/protocol/tuic/wire/server.h"
#include "core/transport/listener/listening_inbound.h"

namespace quorlane::tuic {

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
  // The record and log lines both kinds of flow share.
  adapter::InboundContext Metadata(const Context& ctx, network::Socksaddr source, network::Socksaddr destination,
                                   bool packet);

  std::vector<std::string> user_names_;
  std::shared_ptr<Server> server_;
  network::Socksaddr listen_addr_;
  std::string detour_;
};

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::TUICInboundOptions options);

}  // namespace quorlane::tuic
