// The per-stream view of the connection table behind the connection event
// stream: what was reported of each open connection, and the events that
// bring a client from that view to the tracker's.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "core/daemon/controller.h"
#include "daemon/started_service.pb.h"

namespace quorlane::daemon {

::daemon::Connection BuildConnectionProto(const trafficontrol::TrackerMetadata& connection);

class ConnectionTable {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit ConnectionTable(Clock clock = {});

  // The first message's events for an empty view: the open connections,
  // then the recently closed ones (type new, with their close time).
  std::vector<::daemon::ConnectionEvent> Initial(const trafficontrol::Manager& tracker);
  // Applies one tracker event, appending what it produced.
  void Apply(const trafficontrol::ConnectionEvent& event, std::vector<::daemon::ConnectionEvent>& out);
  // The events of one tick: traffic of open connections, then closes.
  std::vector<::daemon::ConnectionEvent> TrafficUpdates(const trafficontrol::Manager& tracker);
  void Clear() { snapshots_.clear(); }
  size_t Size() const { return snapshots_.size(); }

 private:
  struct Snapshot {
    int64_t uplink = 0;
    int64_t downlink = 0;
    bool had_traffic = false;
  };
  std::chrono::system_clock::time_point Now() const;
  std::map<UUID, Snapshot> snapshots_;
  Clock clock_;
};

}  // namespace quorlane::daemon
