// The VMess outbound: streams and UDP flows leave through a VMess server, over TLS,
// plain TCP or a V2Ray transport.
#pragma once

#include <memory>

#include "core/adapter/lifecycle.h"
#include "core/adapter/network_manager.h"
#include "core/adapter/outbound_manager.h"
#include "core/common/context.h"
#include "core/option/vmess.h"
#include "core/protocol/vmess/client_conn.h"
#include "core/protocol/vmess/wire/server.h"
#include "core/transport/mux/client.h"
#include "core/transport/tls/dialer.h"
#include "core/transport/v2ray/server_stack.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::vmess {

class Outbound final : public adapter::AdaptedOutbound {
 public:
  using Parts = v2ray::ServerStack;
  struct Client {
    ClientKeys keys;
    Security security;
    uint8_t options = 0;
    UnixClock clock = SystemUnixNow;  // the time the headers carry
  };
  Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
           std::vector<std::string> dependencies, network::Socksaddr server, Client client, Parts parts);

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  void InterfaceUpdated() override;
  Error Close() override;
  void SetMultiplex(std::shared_ptr<mux::Client> client) { mux_ = std::move(client); }
  // How ListenPacket carries flows; only plain VMess UDP is built.
  enum class PacketEncoding { kNone, kXudp, kPacketAddr };
  void SetPacketEncoding(PacketEncoding encoding) { packet_encoding_ = encoding; }
  // A stream to `destination` over a connection of its own, unlogged.
  network::Task<Result<network::ConnPtr>> DialDirect(Context ctx, std::string network,
                                                     network::Socksaddr destination);

 private:
  network::Task<Result<network::ConnPtr>> DialServer(const Context& ctx);

  adapter::LoggerPtr logger_;
  network::Socksaddr server_;
  Client client_;
  Parts parts_;
  std::shared_ptr<mux::Client> mux_;
  PacketEncoding packet_encoding_ = PacketEncoding::kNone;
};

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::VMessOutboundOptions options);

}  // namespace quorlane::vmess
