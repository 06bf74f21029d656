// The Tor outbound's upstream proxy: a SOCKS5 server on a loopback port
// that only tor may use (a user name and password drawn at creation, known
// only to this process and tor), through which tor's own connections leave
// by the outbound's dialer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/adapter/connection_handler.h"
#include "core/adapter/connections.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/network/task_group.h"
#include "core/protocol/socks/wire/server.h"

namespace quorlane::tor {

class ProxyListener final : public adapter::PacketSink, public std::enable_shared_from_this<ProxyListener> {
 public:
  ProxyListener(Context ctx, adapter::LoggerPtr logger, network::DialerPtr dialer);
  ~ProxyListener() override;

  // Listens on 127.0.0.1 with a port the system chooses.
  Error Start();
  // The listening port; asking before Start is a programming error.
  uint16_t Port() const;
  const std::string& Username() const { return username_; }
  const std::string& Password() const { return password_; }
  // Stops listening and ends the connections being served.
  Error Close();

  // A UDP association's flow, relayed by the connection manager to its end.
  network::Task<Error> NewPacketFlow(Context ctx, network::PacketConnPtr conn,
                                     adapter::InboundContext metadata) override {
    return RelayPacket(std::move(ctx), std::move(conn), std::move(metadata));
  }

 private:
  network::Task<void> Accept();
  network::Task<void> Serve(network::ConnPtr conn);
  // Relays a UDP association's flow to its end over the Tor dialer.
  network::Task<Error> RelayPacket(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata);

  Context ctx_;
  adapter::LoggerPtr logger_;
  network::DialerPtr dialer_;
  std::shared_ptr<adapter::ConnectionManager> connections_;
  std::string username_, password_;
  socks::ServerOptions server_;
  // Made at Start, used and closed on `ex_` only.
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  network::Executor ex_;
  uint16_t port_ = 0;
  network::TaskGroup tasks_;
};

// `bytes` random bytes from the cryptographic source, as lower-case hex.
std::string RandomHex(size_t bytes);

}  // namespace quorlane::tor
