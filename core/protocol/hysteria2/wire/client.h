// The Hysteria2 client: one QUIC connection to the server, made at the
// first request and shared by every stream and UDP flow until it fails or
// is dropped; the next request then connects again. A connection counts
// once its HTTP/3 authentication got status 233.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/common/log/logger.h"
#include "core/common/network/dialer.h"
#include "core/transport/quic/shared_link.h"
#include "core/transport/quic/tls.h"

namespace quorlane::hysteria2 {

struct ClientConfig {
  network::DialerPtr dialer;
  network::Socksaddr server;
  // Ports to hop over; empty: the server's own port, no hopping.
  std::vector<uint16_t> hop_ports;
  std::chrono::nanoseconds hop_interval{0};  // 0: 30 s
  uint64_t send_bps = 0;                     // bytes per second; 0: congestion control
  uint64_t recv_bps = 0;                     // announced to the server; 0: unknown
  std::string salamander_password;           // empty: none
  std::string password;
  // The QUIC TLS settings, or why the TLS configuration cannot give them
  // (reported when a connection is first made).
  quic::ClientTLS tls;
  Error tls_error;
  bool udp_disabled = false;
  // Brutal's state in the debug log while it holds a rate.
  bool brutal_debug = false;
};

// "authentication failed, status code: N"
Error AuthenticationFailed(int status);
// "UDP disabled by server"
const Error& ErrUDPDisabledByServer();

// What the client sends at once authenticated: the server's receive rate
// capped by ours; 0 when congestion control decides ("auto", or neither
// side gave a rate).
uint64_t ClientSendRate(uint64_t own_send, std::string_view server_rx);

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Context ctx, log::ContextLoggerPtr logger, ClientConfig config);
  ~Client();

  // A stream to `destination`, once the server accepted the request.
  network::Task<Result<network::ConnPtr>> DialConn(Context ctx, network::Socksaddr destination);
  // A UDP flow: each datagram names its destination.
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx);
  // Drops the current connection with `cause`; one being made is
  // discarded when it completes and its waiters get `cause`.
  void Drop(Error cause);
  Error Close();

  // The send rate the last authentication agreed on (tests read it).
  uint64_t NegotiatedSendRate() const;

 private:
  struct Link;
  using LinkPtr = std::shared_ptr<Link>;
  network::Task<Result<LinkPtr>> Connect(Context ctx);
  network::Task<Result<network::ConnPtr>> Open(Context ctx, LinkPtr link, network::Socksaddr destination);

  Context ctx_;
  log::ContextLoggerPtr logger_;
  ClientConfig config_;
  std::shared_ptr<quic::SharedLink<Link>> links_;
  mutable std::mutex mu_;
  uint64_t send_rate_ = 0;
};

}  // namespace quorlane::hysteria2
