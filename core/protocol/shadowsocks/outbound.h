// The Shadowsocks outbound: streams and UDP flows leave through one
// Shadowsocks server, streams over TCP (or a SIP003 plugin) and datagrams
// over UDP (never through the plugin).
#pragma once

#include <memory>

#include "core/adapter/lifecycle.h"
#include "core/adapter/network_manager.h"
#include "core/adapter/outbound_manager.h"
#include "core/common/context.h"
#include "core/protocol/shadowsocks/options/shadowsocks.h"
#include "core/protocol/shadowsocks/plugin/plugin.h"
#include "core/protocol/shadowsocks/wire/method.h"
#include "core/transport/mux/client.h"
#include "core/transport/uot/client.h"

namespace quorlane::shadowsocks {

class Outbound final : public adapter::AdaptedOutbound {
 public:
  Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
           std::vector<std::string> dependencies, network::DialerPtr dialer, network::Socksaddr server,
           MethodPtr method, sip003::PluginPtr plugin);

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  // The multiplex client's sessions are dropped; nothing else is kept.
  void InterfaceUpdated() override;
  Error Close() override;
  // UDP then travels inside streams to the server (multiplexing is off).
  void EnableUDPOverTCP(uint8_t version);
  void SetMultiplex(std::shared_ptr<mux::Client> client) { mux_ = std::move(client); }
  // The server reached directly, never through the multiplex or UDP-over-TCP clients.
  network::Task<Result<network::ConnPtr>> DialDirect(Context ctx, std::string network,
                                                     network::Socksaddr destination);

 private:
  network::Task<Result<network::PacketConnPtr>> DialPackets(const Context& ctx);

  adapter::LoggerPtr logger_;
  network::DialerPtr dialer_;
  network::Socksaddr server_;
  MethodPtr method_;
  std::shared_ptr<mux::Client> mux_;
  std::unique_ptr<uot::Client> uot_;
  sip003::PluginPtr plugin_;  // null: plain TCP to the server
};

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::ShadowsocksOutboundOptions options);

}  // namespace quorlane::shadowsocks
