// The V2Ray transports that carry a protocol's streams instead of a bare
// TCP or TLS connection: the roles a protocol adapter uses and the two
// factories that build the chosen transport's client or server side.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/adapter/connections.h"
#include "core/adapter/upstream.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/network/dialer.h"
#include "core/common/network/udp_conn.h"
#include "core/option/v2ray_transport.h"
#include "core/transport/tls/client.h"
#include "core/transport/tls/server.h"

namespace quorlane::v2ray {

// The client side of one configured transport towards one server.
class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  // Drops the connections kept for reuse; the transport stays usable.
  virtual Error Close() = 0;
  // Opens one proxied stream to the server.
  virtual network::Task<Result<network::ConnPtr>> DialContext(Context ctx) = 0;
};
using ClientTransportPtr = std::shared_ptr<ClientTransport>;

// The server side of one configured transport. It hands each stream it
// accepts to its handler's NewStream, with the stream's source and no
// destination (the protocol inside the stream names it), and waits for
// the handler to be done with it; the handler takes no packet flows.
class ServerTransport {
 public:
  virtual ~ServerTransport() = default;
  virtual Error Close() = 0;
  // "tcp" (stream transports) or "udp" (QUIC).
  virtual std::vector<std::string> Network() const = 0;
  // Serve until closed or the socket fails; a transport that does not serve
  // this kind of socket fails at once with the invalid-argument error.
  virtual network::Task<Error> Serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener) = 0;
  virtual network::Task<Error> ServePacket(std::shared_ptr<network::UdpPacketConn> conn) = 0;
};
using ServerTransportPtr = std::shared_ptr<ServerTransport>;

// "TLS required": QUIC without a TLS configuration.
const Error& ErrTLSRequired();

// No transport and no error for an empty type.
Result<ClientTransportPtr> NewClientTransport(const Context& ctx, network::DialerPtr dialer, network::Socksaddr server,
                                              const option::V2RayTransportOptions& options,
                                              tls::TLSClientConfigPtr tls);
Result<ServerTransportPtr> NewServerTransport(const Context& ctx, adapter::LoggerPtr logger,
                                              const option::V2RayTransportOptions& options, tls::TLSServerConfigPtr tls,
                                              std::shared_ptr<adapter::UpstreamHandler> handler);

// The QUIC transport supplies its constructors here once at start-up.
using QUICClientConstructor = std::function<Result<ClientTransportPtr>(
    const Context&, network::DialerPtr, network::Socksaddr, const option::V2RayQUICOptions&, tls::TLSClientConfigPtr)>;
using QUICServerConstructor =
    std::function<Result<ServerTransportPtr>(const Context&, adapter::LoggerPtr, const option::V2RayQUICOptions&,
                                             tls::TLSServerConfigPtr, std::shared_ptr<adapter::UpstreamHandler>)>;
void RegisterQUICConstructor(QUICServerConstructor server, QUICClientConstructor client);

}  // namespace quorlane::v2ray
