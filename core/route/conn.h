// route::ConnectionManager: dials the outbound side of routed connections
// and UDP flows, kicks lazy handshakes, and copies both directions; also the
// registry of outbound sockets that a network reset closes all at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/adapter/connections.h"
#include "core/common/network/copy.h"
#include "core/common/network/idle.h"
#include "core/common/network/splice.h"
#include "core/common/network/split_copy.h"
#include "core/common/network/task_group.h"

namespace quorlane::route {

// Log levels by their numbers (error 2 ... trace 6).
enum class LogLevel { kError = 2, kWarn = 3, kInfo = 4, kDebug = 5, kTrace = 6 };
// A line for the "connection" logger; the context carries the connection ID.
using ConnectionLogFunc = std::function<void(LogLevel, const Context&, const std::string&)>;

// Wraps an outbound stream so that the first TLS ClientHello is split
// (packets, records, fallback delay).
using TLSFragmentFunc = std::function<network::ConnPtr(network::ConnPtr, const Context&, bool split_packets,
                                                       bool split_records, std::chrono::nanoseconds fallback_delay)>;

struct ConnectionManagerOptions {
  ConnectionLogFunc log;                  // none: nothing is logged
  std::shared_ptr<network::Clock> clock;  // none: the steady clock
  TLSFragmentFunc tls_fragment;           // none: connections left unchanged
  network::CopyOptions copy = network::DefaultCopyOptions();
};

class ConnectionManager final : public adapter::ConnectionManager {
 public:
  explicit ConnectionManager(ConnectionManagerOptions options = {});
  ~ConnectionManager() override;

  Error Start(int stage) override;
  // Closes every tracked socket and, off the I/O threads, waits (at most
  // kCloseWait) until the relays they carried have ended.
  Error Close() override;
  void CloseAll() override;
  int Count() const override;
  // Relays whose copies, timers or dial may still run.
  int Relays() const;
  static constexpr auto kCloseWait = std::chrono::seconds(5);

  network::Task<Error> NewConnection(Context ctx, network::DialerPtr dialer, network::ConnPtr conn,
                                     adapter::InboundContext metadata) override;
  network::Task<Error> NewPacketConnection(Context ctx, network::DialerPtr dialer, network::PacketConnPtr conn,
                                           adapter::InboundContext metadata) override;
  network::Task<Error> NewSharedConnection(Context ctx, network::DialerPtr dialer, network::ConnPtr conn,
                                           std::shared_ptr<adapter::InboundContext> metadata) override;
  network::Task<Error> NewSharedPacketConnection(Context ctx, network::DialerPtr dialer, network::PacketConnPtr conn,
                                                 std::shared_ptr<adapter::InboundContext> metadata) override;

  network::ConnPtr TrackConn(network::ConnPtr conn) override;
  network::PacketConnPtr TrackPacketConn(network::PacketConnPtr conn) override;

  // The registry of tracked sockets, shared with their wrappers.
  struct Registry;

 private:
  struct StreamState;
  struct PacketState;
  enum class Direction { kUpload, kDownload };

  // Whether the destination of `direction` still owes a handshake that
  // only a write starts.
  static bool NeedsKick(const StreamState& state, Direction direction);
  // Copy tasks own what they use, so they may outlive the manager.
  static network::Task<bool> Kick(std::shared_ptr<StreamState> state, Direction direction);
  // Starts a direction's handler-driven copier; false when it needs a task.
  static bool StartCopier(const std::shared_ptr<StreamState>& state, Direction direction, network::CopySides& sides);
  static network::Task<void> CopyPreparedTask(std::shared_ptr<StreamState> state, Direction direction,
                                              network::CopySides sides);
  // What a stream direction does once its copy has ended.
  static void EndCopy(StreamState& state, Direction direction, Error err);
  // A direction's handler-driven copier (split or spliced) has ended.
  template <typename Copier>
  static void OnCopied(Copier& copier, void* state, Error err);
  static network::Task<void> CopyPacketTask(std::shared_ptr<PacketState> state, Direction direction);
  void Log(LogLevel level, const Context& ctx, const std::string& text) const;

  std::shared_ptr<const ConnectionManagerOptions> options_;
  std::shared_ptr<Registry> registry_;
  // The copy tasks; closing the tracked sockets ends them.
  network::TaskGroup copy_tasks_;
};

// Destination ports where the server speaks first (mail protocols).
bool IsServerFirstPort(uint16_t port);
// The idle time-out of a UDP flow: its own when set, else its protocol's
// (the sniffed one, else the one its port implies); zero when none.
std::chrono::nanoseconds PacketIdleTimeout(const adapter::InboundContext& metadata);

}  // namespace quorlane::route
