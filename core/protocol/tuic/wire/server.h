// The TUIC server: QUIC on one packet socket. Each connection must
// authenticate within the time-out (a unidirectional stream with the
// client's UUID and exporter token); commands that arrive earlier are
// read up to their header and held until it has. Authenticated
// connections' TCP streams and UDP associations are handed to the
// handler with the user's position.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/common/context.h"
#include "core/common/log/logger.h"
#include "core/common/network/task_group.h"
#include "core/protocol/tuic/wire/codec.h"
#include "core/protocol/tuic/wire/udp.h"
#include "core/transport/quic/accepting_endpoint.h"

namespace quorlane::tuic {

struct ServerConfig {
  quic::ServerTLS tls;
  quic::Congestion congestion = quic::Congestion::kCubic;
  std::chrono::nanoseconds auth_timeout = std::chrono::seconds(3);
  bool zero_rtt = false;
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(10);
  std::chrono::nanoseconds udp_timeout = std::chrono::minutes(5);
};

// Application error codes a server closes a connection with.
inline constexpr uint64_t kCloseNormal = 0x00;
inline constexpr uint64_t kCloseAuthFailed = 0x101;
inline constexpr uint64_t kCloseAuthTimeout = 0x102;
inline constexpr uint64_t kCloseBadCommand = 0x103;

// The position of the authenticated user, carried in each stream's and
// association's context.
Context ContextWithUser(const Context& ctx, int user);
std::optional<int> UserFromContext(const Context& ctx);

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual void NewStream(Context ctx, network::ConnPtr stream, network::Socksaddr source,
                         network::Socksaddr destination) = 0;
  virtual void NewPacketFlow(Context ctx, network::PacketConnPtr flow, network::Socksaddr source,
                             network::Socksaddr destination) = 0;
};

// The QUIC settings of a TUIC end.
quic::Config QUICConfig(quic::Congestion congestion);

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Context ctx, log::ContextLoggerPtr logger, ServerConfig config, std::shared_ptr<ServerHandler> handler);
  ~Server();
  // UUIDs to user positions and positions to passwords; replaces both.
  void SetUsers(std::map<Uuid, int> uuids, std::unordered_map<int, std::string> passwords);
  // The certificate and ALPN list (before Start).
  void SetTLS(quic::ServerTLS tls);
  // Serves on `socket` until Close.
  Error Start(network::PacketConnPtr socket);
  Error Close();

 private:
  struct Peer;
  using PeerPtr = std::shared_ptr<Peer>;
  network::Task<void> ServeConnection(quic::ConnectionPtr conn);
  network::Task<void> AuthTimer(PeerPtr peer);
  network::Task<void> UniLoop(PeerPtr peer);
  network::Task<void> BidiLoop(PeerPtr peer);
  network::Task<void> DatagramLoop(PeerPtr peer);
  network::Task<void> ServeUni(PeerPtr peer, quic::StreamPtr stream);
  network::Task<void> ServeBidi(PeerPtr peer, quic::StreamPtr stream);
  // True once the connection has authenticated; false when it ended first.
  network::Task<bool> WaitAuthenticated(const PeerPtr& peer);
  void Authenticate(const PeerPtr& peer, const Command& c);
  void HandleDatagram(const PeerPtr& peer, std::span<const std::byte> datagram);
  void HandlePacket(const PeerPtr& peer, const Command& c, std::span<const std::byte> payload, RelayMode mode);

  Context ctx_;
  log::ContextLoggerPtr logger_;
  ServerConfig config_;
  std::weak_ptr<ServerHandler> handler_;  // the handler owns the server
  mutable std::mutex mu_;
  std::map<Uuid, int> uuids_;
  std::unordered_map<int, std::string> passwords_;
  quic::AcceptingEndpoint accepting_;
};

}  // namespace quorlane::tuic
