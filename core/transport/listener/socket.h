// Opening the listening sockets of a Listener from its listen settings,
// with the option steps that run on the socket before it is bound.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "core/common/network/interface.h"
#include "core/common/network/udp_conn.h"
#include "core/option/listen.h"

namespace quorlane::listener {

// The listen address: "listen", or 127.0.0.1 when absent.
boost::asio::ip::address ListenAddress(const option::ListenOptions& options);

struct ListenSocketOptions {
  option::ListenOptions listen;
  bool tproxy = false;
  // Null: the system's interface list.
  std::shared_ptr<network::InterfaceFinder> interface_finder;
};

// With `shareable`, further sockets may join the port through OpenTCPSibling.
// The socket itself still binds as an ordinary listener, so a port held by
// any other listener is refused as always.
Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> OpenTCP(const network::Executor& executor,
                                                                const ListenSocketOptions& options,
                                                                bool shareable = false);
// One more listening socket on `bound`, the address of a first socket
// opened shareable, with the same options, on `executor`: the kernel
// spreads new connections over the sockets of the port, so each I/O
// thread accepts its own.
Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> OpenTCPSibling(const network::Executor& executor,
                                                                       const ListenSocketOptions& options,
                                                                       const boost::asio::ip::tcp::endpoint& bound);
// The UDP forms of OpenTCP and OpenTCPSibling: datagrams to the port are
// spread over its sockets by their source and destination, so one source
// always reaches the same socket.
Result<std::shared_ptr<network::UdpPacketConn>> OpenUDP(const network::Executor& executor,
                                                        const ListenSocketOptions& options, bool shareable = false);
Result<std::shared_ptr<network::UdpPacketConn>> OpenUDPSibling(const network::Executor& executor,
                                                               const ListenSocketOptions& options,
                                                               const boost::asio::ip::udp::endpoint& bound);

}  // namespace quorlane::listener
