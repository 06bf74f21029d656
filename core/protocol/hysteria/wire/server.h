// The Hysteria server: QUIC on one packet socket (XPlus around it when a
// password is set). A client's first stream carries its hello: a key found
// in the users table is answered with the rates both sides send at, any
// other with "Wrong password" and the connection's close. Every further
// stream opens with a request: a TCP destination, handed to the handler as
// a stream, or a UDP session, whose datagrams are handed over as a flow.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/common/context.h"
#include "core/common/log/logger.h"
#include "core/common/network/task_group.h"
#include "core/protocol/hysteria/wire/codec.h"
#include "core/transport/quic/accepting_endpoint.h"

namespace quorlane::hysteria {

inline constexpr std::string_view kWrongPassword = "Wrong password";
// The application close codes a server ends a connection with.
inline constexpr uint64_t kCloseProtocol = 1;
inline constexpr uint64_t kCloseAuth = 2;

struct ServerConfig {
  // Bytes per second; both above 0.
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  std::string xplus_password;  // empty: none
  quic::ServerTLS tls;         // ALPN "hysteria" when it names none
  bool udp_disabled = false;
  std::chrono::nanoseconds udp_timeout = std::chrono::minutes(5);
  uint64_t connection_window = 0;  // 0: 20 MiB
  uint64_t stream_window = 0;      // 0: 8 MiB
  uint64_t max_streams = 0;        // streams a client may open; 0: no practical limit
  bool mtu_discovery = true;
};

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

// The rates the server states in its hello: it sends at the client's
// receive rate capped by its own send rate, and receives likewise (a
// client rate of 0 leaves the server's own).
Rates ServerRates(const ServerConfig& config, const Rates& client);

// QUIC settings of both ends.
struct QUICWindows {
  uint64_t connection = 0, stream = 0;  // 0: the defaults
};
quic::Config QUICConfig(bool xplus, QUICWindows windows, bool mtu_discovery);

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Context ctx, log::ContextLoggerPtr logger, ServerConfig config, std::shared_ptr<ServerHandler> handler);
  ~Server();
  // Keys to user positions; replaces the table.
  void SetUsers(std::unordered_map<std::string, int> users);
  void SetTLS(quic::ServerTLS tls);
  Error Start(network::PacketConnPtr socket);
  Error Close();

 private:
  struct Peer;
  network::Task<void> ServeConnection(quic::ConnectionPtr conn);
  network::Task<Error> Handshake(std::shared_ptr<Peer> peer);
  network::Task<void> ServeStream(std::shared_ptr<Peer> peer, quic::StreamPtr stream);
  network::Task<void> HoldSession(std::shared_ptr<Peer> peer, uint32_t id, network::ConnPtr stream);
  network::Task<void> DatagramLoop(std::shared_ptr<Peer> peer);
  std::optional<int> Lookup(const std::string& key) const;

  Context ctx_;
  log::ContextLoggerPtr logger_;
  ServerConfig config_;
  std::weak_ptr<ServerHandler> handler_;  // the handler owns the server
  mutable std::mutex mu_;
  std::unordered_map<std::string, int> users_;
  quic::AcceptingEndpoint accepting_;
};

}  // namespace quorlane::hysteria
