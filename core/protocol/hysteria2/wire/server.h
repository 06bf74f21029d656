// The Hysteria2 server: QUIC on one packet socket (Salamander around it
// when a password is set), HTTP/3 on every connection. A request that is
// not a valid authentication gets the masquerade's answer (404 without
// one); once a connection authenticates, its streams that open with a
// stream request and its UDP messages are handed to the handler with the
// user's position.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/common/log/logger.h"
#include "core/common/context.h"
#include "core/common/network/task_group.h"
#include "core/transport/quic/accepting_endpoint.h"
#include "core/transport/quic/http3/session.h"

namespace quorlane::hysteria2 {

struct ServerConfig {
  // Bytes per second; 0: no limit of ours.
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  // Answer "auto": clients find their rate by congestion control.
  bool ignore_client_bandwidth = false;
  std::string salamander_password;  // empty: none
  quic::ServerTLS tls;
  bool udp_disabled = false;
  std::chrono::nanoseconds udp_timeout = std::chrono::minutes(5);
  quic::http3::AsyncHandler masquerade;  // null: 404 Not Found
  // Brutal's state in the debug log while it holds a rate.
  bool brutal_debug = false;
};

// The position of the authenticated user, carried in each stream's and
// flow's context.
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

// What an authentication request carries; `valid` is false for any other
// request (which the masquerade answers).
struct AuthRequest {
  bool valid = false;
  std::string password;
  uint64_t client_rx = 0;  // 0: unknown, or not a number
};
AuthRequest ReadAuthRequest(const quic::http3::Request& request);

// What the server sends at: the client's receive rate capped by ours,
// 0 when congestion control decides (the client gave none, or we ignore it).
uint64_t ServerSendRate(const ServerConfig& config, uint64_t client_rx);
// The server's answer in the "Hysteria-CC-RX" header.
std::string ServerRxHeader(const ServerConfig& config);

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Context ctx, log::ContextLoggerPtr logger, ServerConfig config, std::shared_ptr<ServerHandler> handler);
  ~Server();
  // Passwords to user positions; replaces the table.
  void SetUsers(std::unordered_map<std::string, int> users);
  // The certificate and ALPN list (before Start; "h3" when the list is empty).
  void SetTLS(quic::ServerTLS tls);
  // Serves on `socket` until Close.
  Error Start(network::PacketConnPtr socket);
  Error Close();

  const ServerConfig& config() const { return config_; }

 private:
  struct Peer;
  network::Task<void> ServeConnection(quic::ConnectionPtr conn);
  network::Task<quic::http3::Response> Answer(std::shared_ptr<Peer> peer, quic::http3::Request request);
  bool TakeStream(const std::shared_ptr<Peer>& peer, quic::StreamPtr stream, std::span<const std::byte> first);
  network::Task<void> ServeStream(std::shared_ptr<Peer> peer, quic::StreamPtr stream, std::vector<std::byte> first);
  network::Task<void> DatagramLoop(std::shared_ptr<Peer> peer);
  std::optional<int> Lookup(const std::string& password) const;

  Context ctx_;
  log::ContextLoggerPtr logger_;
  ServerConfig config_;
  std::weak_ptr<ServerHandler> handler_;  // the handler owns the server
  mutable std::mutex mu_;
  std::unordered_map<std::string, int> users_;
  quic::AcceptingEndpoint accepting_;
};

// QUIC settings both ends use.
quic::Config QUICConfig(bool salamander);

}  // namespace quorlane::hysteria2
