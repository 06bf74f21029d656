// A QUIC endpoint: one packet connection (a socket, or whatever a dialer
// or detour gives) carrying any number of client and server connections,
// told apart by connection ID. It reads on the packet connection's
// executor and hands each datagram to its connection there.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/common/network/task_group.h"
#include "core/transport/quic/config.h"
#include "core/transport/quic/connection.h"
#include "core/transport/quic/tls.h"

namespace quorlane::quic {

inline constexpr size_t kConnectionIDLength = 16;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // An endpoint that accepts connections when `server` is given.
  static std::shared_ptr<Endpoint> Make(network::PacketConnPtr conn, Config config,
                                        std::optional<ServerTLS> server = std::nullopt);
  ~Endpoint();

  // A client connection to `remote`, returned once its handshake is done.
  network::Task<Result<ConnectionPtr>> Dial(Context ctx, network::Socksaddr remote, ClientTLS tls);
  // The next server connection whose handshake is done.
  network::Task<Result<ConnectionPtr>> Accept(Context ctx);
  // Closes every connection (application code 0) and the packet
  // connection. Any thread; waits for the reader off the I/O threads.
  Error Close();
  // Ends the endpoint with its last connection (the endpoint of one dial).
  void CloseWhenIdle() { close_when_idle_ = true; }

  const network::Executor& GetExecutor() const { return ex_; }
  network::PacketConn& packet_conn() const { return *pc_; }
  size_t Connections() const { return live_; }
  // Datagrams read since the start (tests read it to see traffic flow).
  uint64_t PacketsRead() const { return packets_read_; }

 private:
  friend class Connection;
  Endpoint(network::PacketConnPtr conn, Config config, std::optional<ServerTLS> server);
  network::Task<void> ReadLoop();
  void Deliver(std::span<const std::byte> data, const network::Socksaddr& from);
  void Register(const std::string& cid, const ConnectionPtr& conn);
  void Unregister(const std::string& cid);
  void Ended(Connection& conn);
  void Accepted(const ConnectionPtr& conn);
  void Spawn(network::Task<void> task);
  void CloseHere();

  network::PacketConnPtr pc_;
  network::Executor ex_;
  Config config_;
  std::optional<ServerTLS> server_;
  std::unordered_map<std::string, ConnectionPtr> by_cid_;
  size_t live_ = 0;
  bool close_when_idle_ = false;
  bool closed_ = false;
  uint64_t packets_read_ = 0;
  std::deque<ConnectionPtr> accepted_;
  Notifier accept_notify_;
  network::TaskGroup tasks_;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// Dials over a fresh endpoint on `conn`; the endpoint, and `conn`, close
// with the connection.
network::Task<Result<ConnectionPtr>> Dial(Context ctx, network::PacketConnPtr conn, network::Socksaddr remote,
                                          ClientTLS tls, Config config = {});

// The secret stateless reset tokens are derived from (one per process).
std::span<const uint8_t> ResetSecret();

}  // namespace quorlane::quic
