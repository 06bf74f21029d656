// The Hysteria client: one QUIC connection to the server, made at the
// first request and shared by every stream and UDP session until it fails
// or is dropped; the next request then connects again. A connection counts
// once the server's hello accepted its key; from then on it sends under
// Brutal at the rate the server receives at.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/common/log/logger.h"
#include "core/common/network/buffered_conn.h"
#include "core/common/network/dialer.h"
#include "core/protocol/hysteria/wire/codec.h"
#include "core/transport/quic/shared_link.h"
#include "core/transport/quic/tls.h"

namespace quorlane::hysteria {

struct ClientConfig {
  network::DialerPtr dialer;
  network::Socksaddr server;
  // Ports to hop over; empty: the server's own port, no hopping.
  std::vector<uint16_t> hop_ports;
  std::chrono::nanoseconds hop_interval{0};  // 0: 30 s
  Rates rates;                               // bytes per second, both above 0
  std::string xplus_password;                // empty: none
  std::string auth;
  // The QUIC TLS settings (ALPN "hysteria" when they name none), or why
  // the TLS configuration cannot give them (reported at the first connect).
  quic::ClientTLS tls;
  Error tls_error;
  bool udp_disabled = false;
  uint64_t connection_window = 0;  // 0: 20 MiB
  uint64_t stream_window = 0;      // 0: 8 MiB
  bool mtu_discovery = true;
};

// "UDP disabled by server"
const Error& ErrUDPDisabledByServer();

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Context ctx, log::ContextLoggerPtr logger, ClientConfig config);
  ~Client();

  // A stream to `destination`, once the server accepted the request.
  network::Task<Result<network::ConnPtr>> DialConn(Context ctx, network::Socksaddr destination);
  // A UDP session: each datagram names its destination.
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx);
  // Drops the current connection with `cause`; one being made is
  // discarded when it completes and its waiters get `cause`.
  void Drop(Error cause);
  Error Close();

  // The rates the last server hello stated (tests read them).
  Rates ServerRates() const;

 private:
  struct Link;
  using LinkPtr = std::shared_ptr<Link>;
  network::Task<Result<LinkPtr>> Connect(Context ctx);
  network::Task<Result<std::shared_ptr<network::BufferedConn>>> Request(Context ctx, LinkPtr link,
                                                                        const ClientRequest& request,
                                                                        ServerResponse& response);

  Context ctx_;
  log::ContextLoggerPtr logger_;
  ClientConfig config_;
  std::shared_ptr<quic::SharedLink<Link>> links_;
  mutable std::mutex mu_;
  Rates server_rates_;
};

}  // namespace quorlane::hysteria
