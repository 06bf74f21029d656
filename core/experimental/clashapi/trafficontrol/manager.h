// The connection tracker of one core instance: running totals, the table
// of open tracked connections, a bounded history of closed ones, and new
// and closed events for one subscriber.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/inbound_context.h"
#include "core/adapter/router.h"
#include "core/common/compatible/map.h"
#include "core/common/observable/observable.h"

namespace quorlane::trafficontrol {

using UUID = std::array<uint8_t, 16>;
struct UUIDHash {
  size_t operator()(const UUID& id) const;
};
// A random version-4 identifier.
UUID NewUUID();
// Lowercase hexadecimal in groups of 8, 4, 4, 4 and 12 joined by "-".
std::string UUIDString(const UUID& id);

using Counter = std::shared_ptr<std::atomic<int64_t>>;

class Manager;

// Both counters of one connection in one block, with the manager whose
// totals they feed. The counting functions point at it; the tracker that
// owns them keeps it and the manager alive.
struct TrafficCounts {
  std::atomic<int64_t> upload{0};
  std::atomic<int64_t> download{0};
  Manager* manager = nullptr;
};

// One tracked connection. The counters are shared by every copy of the
// record, so a copy keeps showing the final counts.
struct TrackerMetadata {
  // With an empty connection record of its own.
  TrackerMetadata() : metadata(std::make_shared<adapter::InboundContext>()) {}
  // With the connection's record, which its relay shares.
  explicit TrackerMetadata(std::shared_ptr<adapter::InboundContext> shared) : metadata(std::move(shared)) {}

  UUID id{};
  // Never null; a copy of this record shares it.
  std::shared_ptr<adapter::InboundContext> metadata;
  std::chrono::system_clock::time_point created_at{};
  std::chrono::system_clock::time_point closed_at{};  // zero while open
  Counter upload;
  Counter download;
  // From the outbound that carries the traffic back to the one the route
  // chose; empty when the chosen tag names no outbound.
  std::vector<std::string> chain;
  adapter::RulePtr rule;  // null when no rule matched
  std::string outbound;
  std::string outbound_type;
};
using TrackerMetadataPtr = std::shared_ptr<const TrackerMetadata>;

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual Error Close() = 0;
  // Closes a connection the user cut: a stream is reset at both ends, so
  // that no peer takes the cut for the end of a transfer.
  virtual Error Cut() { return Close(); }
  virtual TrackerMetadata& Metadata() = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

enum class ConnectionEventType : int32_t { kNew = 0, kUpdate = 1, kClosed = 2 };

struct ConnectionEvent {
  ConnectionEventType type = ConnectionEventType::kNew;
  UUID id{};
  TrackerMetadataPtr metadata;
  int64_t uplink_delta = 0;
  int64_t downlink_delta = 0;
  std::chrono::system_clock::time_point closed_at{};
};
using EventQueue = observable::EventSubscriber<ConnectionEvent>;

struct Snapshot {
  int64_t download = 0;
  int64_t upload = 0;
  std::vector<TrackerPtr> connections;  // open ones, "dns" outbounds left out
  uint64_t memory = 0;
};

inline constexpr size_t kClosedConnectionsLimit = 1000;

class Manager {
 public:
  // Events go to `queue` from now on; without one none are made.
  void SetEventHook(std::shared_ptr<EventQueue> queue);
  void Join(TrackerPtr tracker);
  // Files the record and posts the closed event, once per tracker.
  void Leave(Tracker& tracker);
  // (upload, download)
  std::pair<int64_t, int64_t> Total() const;
  size_t ConnectionsLen() const { return connections_.Len(); }
  // The trackers' own records; read them, never change them.
  std::vector<TrackerMetadataPtr> Connections() const;
  // Copies of the history, oldest first, each with counters of its own.
  std::vector<std::shared_ptr<TrackerMetadata>> ClosedConnections() const;
  TrackerPtr Connection(const UUID& id) const;
  trafficontrol::Snapshot Snapshot();
  void PushUploaded(int64_t n) { upload_total_.fetch_add(n, std::memory_order_relaxed); }
  void PushDownloaded(int64_t n) { download_total_.fetch_add(n, std::memory_order_relaxed); }
  void ResetStatistic();

 private:
  // Whether an event would be read; none is built otherwise.
  bool EventsWanted() const;
  void Post(ConnectionEvent event) const;

  std::atomic<int64_t> upload_total_{0};
  std::atomic<int64_t> download_total_{0};
  compatible::Map<UUID, TrackerPtr, UUIDHash> connections_;
  mutable std::mutex closed_connections_access_;
  // Makes the history whole, at the first connection.
  void MakeHistory();

  // The history, a ring of kClosedConnectionsLimit slots taken in turn;
  // `closed_next_` is the next one, the oldest once all are filled. A
  // record is copied into its slot, whose connection record, strings,
  // lists and counters keep their storage, so a close allocates nothing
  // and the history costs the same after any number of connections.
  std::vector<TrackerMetadata> closed_connections_;
  size_t closed_next_ = 0;
  size_t closed_filled_ = 0;
  std::atomic<bool> history_made_{false};
  std::atomic<uint64_t> memory_{0};
  std::shared_ptr<EventQueue> event_subscriber_;
};
using ManagerPtr = std::shared_ptr<Manager>;

// Bytes the allocator holds for the process: in use plus held idle.
uint64_t MemoryInUse();

}  // namespace quorlane::trafficontrol
