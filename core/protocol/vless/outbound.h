// The VLESS outbound: streams and UDP flows leave through a VLESS server,
// over TLS, plain TCP or a V2Ray transport, with the Vision flow over TLS
// when configured.
#pragma once

#include <memory>

#include "core/adapter/outbound_manager.h"
#include "core/common/context.h"
#include "core/option/vless.h"
#include "core/protocol/vless/wire/codec.h"
#include "core/protocol/vless/wire/conn.h"
#include "core/transport/mux/client.h"
#include "core/transport/v2ray/server_stack.h"

namespace quorlane::vless {

class Outbound final : public adapter::AdaptedOutbound {
 public:
  using Parts = v2ray::ServerStack;
  // How flows are carried: plain VLESS UDP is the one built.
  enum class PacketEncoding { kNone, kXudp, kPacketAddr };
  Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
           std::vector<std::string> dependencies, network::Socksaddr server, Uuid user, std::string flow,
           PacketEncoding encoding, Parts parts);

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  // The network changed: the transport and the multiplex client drop what
  // they keep between dials.
  void InterfaceUpdated() override;
  Error Close() override;
  void SetMultiplex(std::shared_ptr<mux::Client> client) { mux_ = std::move(client); }
  // The VLESS dial without multiplexing, as the multiplex client uses it.
  network::Task<Result<network::ConnPtr>> DialDirect(Context ctx, std::string network,
                                                     network::Socksaddr destination);
  network::Task<Result<network::PacketConnPtr>> ListenDirect(Context ctx, network::Socksaddr destination);

 private:
  // A plain VLESS UDP stream to `destination` over a new server connection.
  network::Task<Result<network::PacketConnPtr>> OpenPackets(const Context& ctx, const network::Socksaddr& destination);
  Request RequestFor(uint8_t command, network::Socksaddr destination) const;
  // The client stream of `request` over `conn` (`request`) and what is
  // read and written, in the Vision layer with the flow (`top`); the
  // connection is closed when that layer cannot start.
  struct Stream {
    std::shared_ptr<ClientConn> request;
    network::ConnPtr top;
  };
  Result<Stream> ClientStream(network::ConnPtr conn, Request request) const;

  adapter::LoggerPtr logger_;
  network::Socksaddr server_;
  Uuid user_;
  std::string flow_;
  PacketEncoding encoding_;
  Parts parts_;
  std::shared_ptr<mux::Client> mux_;
};

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::VLESSOutboundOptions options);

}  // namespace quorlane::vless
