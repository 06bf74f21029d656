// The TUIC client: one QUIC connection to the server, made at the first
// request and shared by every stream and UDP association until it fails
// or is dropped; the next request then connects again. Authentication
// runs beside the first requests (the server holds them until it is
// done), and heartbeats keep the connection alive while anything is
// relayed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/common/context.h"
#include "core/common/log/logger.h"
#include "core/common/network/dialer.h"
#include "core/protocol/tuic/wire/codec.h"
#include "core/transport/quic/config.h"
#include "core/transport/quic/shared_link.h"
#include "core/transport/quic/tls.h"

namespace quorlane::tuic {

struct ClientConfig {
  network::DialerPtr dialer;
  network::Socksaddr server;
  // The QUIC TLS settings, or why the TLS configuration cannot give them
  // (reported when a connection is first made).
  quic::ClientTLS tls;
  Error tls_error;
  Uuid uuid{};
  std::string password;
  quic::Congestion congestion = quic::Congestion::kCubic;
  // UDP packets leave on unidirectional streams instead of datagrams.
  bool udp_stream = false;
  bool zero_rtt = false;
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(10);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Context ctx, log::ContextLoggerPtr logger, ClientConfig config);
  ~Client();

  // A stream to `destination`; its command header is on its way when it
  // returns (the server never answers one).
  network::Task<Result<network::ConnPtr>> DialConn(Context ctx, network::Socksaddr destination);
  // A UDP association: each datagram names its destination.
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx);
  // Drops the current connection with `cause`; one being made is
  // discarded when it completes and its waiters get `cause`.
  void Drop(Error cause);
  Error Close();

  // Whether the last connection sent its first commands as 0-RTT early
  // data (tests).
  bool LastSentEarlyData() const;

 private:
  struct Link;
  using LinkPtr = std::shared_ptr<Link>;
  network::Task<Result<LinkPtr>> Connect(Context ctx);

  Context ctx_;
  log::ContextLoggerPtr logger_;
  ClientConfig config_;
  std::shared_ptr<quic::SharedLink<Link>> shared_;
  mutable std::mutex mu_;
  bool sent_early_ = false;
};

}  // namespace quorlane::tuic
