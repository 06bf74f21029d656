// What the wrapper reads of the core's controller: the clash mode with its
// list and hook, and the connection tracker with its tables, totals and
// events. The controller registered as adapter::ClashServer is turned into
// this view by the resolver below (by default: it implements the view).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/adapter/clash_server.h"
#include "core/adapter/inbound_context.h"
#include "core/common/observable/observable.h"

namespace quorlane::daemon {

using UUID = std::array<uint8_t, 16>;

// Canonical lower-case 8-4-4-4-12 text, and its parser (false on bad text).
std::string FormatUUID(const UUID& id);
bool ParseUUID(const std::string& text, UUID& out);

// The record of one tracked connection. The counters are shared by every
// copy, so a copy of a closed connection keeps its final counts.
struct TrackedConnection {
  UUID id{};
  adapter::InboundContext metadata;
  std::chrono::system_clock::time_point created_at{};
  std::chrono::system_clock::time_point closed_at{};  // epoch while open
  std::shared_ptr<std::atomic<int64_t>> upload = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> download = std::make_shared<std::atomic<int64_t>>(0);
  std::vector<std::string> chain;  // carrying outbound first
  std::string rule;                // text form of the matched rule; empty when none
  std::string outbound;
  std::string outbound_type;
};
using TrackedConnectionPtr = std::shared_ptr<const TrackedConnection>;

enum ConnectionEventType : int { kConnectionEventNew = 0, kConnectionEventUpdate = 1, kConnectionEventClosed = 2 };

// What the tracker posts when a connection opens or closes.
struct ConnectionEvent {
  int type = kConnectionEventNew;
  UUID id{};
  TrackedConnectionPtr metadata;
  int64_t uplink_delta = 0;
  int64_t downlink_delta = 0;
  std::chrono::system_clock::time_point closed_at{};  // epoch: unset
};
using ConnectionEventQueue = observable::EventSubscriber<ConnectionEvent>;

// An item of a notification queue: carries nothing.
struct Notification {};
using NotificationQueue = observable::EventSubscriber<Notification>;

class ConnectionTracker {
 public:
  virtual ~ConnectionTracker() = default;
  // (upload total, download total)
  virtual std::pair<int64_t, int64_t> Total() const = 0;
  virtual int ConnectionsLen() const = 0;
  virtual std::vector<TrackedConnectionPtr> Connections() const = 0;
  // Recently closed connections, oldest first.
  virtual std::vector<TrackedConnectionPtr> ClosedConnections() const = 0;
  // Closes the open connection with that identifier; false when none.
  virtual bool CloseConnection(const UUID& id) = 0;
  virtual void SetEventHook(std::shared_ptr<ConnectionEventQueue> queue) = 0;
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual std::vector<std::string> ModeList() const = 0;
  virtual std::string CurrentMode() const = 0;
  // Picks the listed mode equal to `mode`, else equal ignoring case; an
  // unknown mode changes nothing. A change notifies the mode hook.
  virtual void SetMode(const std::string& mode) = 0;
  virtual void SetModeUpdateHook(std::shared_ptr<NotificationQueue> queue) = 0;
  virtual std::shared_ptr<ConnectionTracker> Tracker() const = 0;
};

using ControllerResolver = std::function<std::shared_ptr<Controller>(const std::shared_ptr<adapter::ClashServer>&)>;
// Replaces the resolver; an empty one restores the default.
void SetControllerResolver(ControllerResolver resolver);
std::shared_ptr<Controller> ResolveController(const std::shared_ptr<adapter::ClashServer>& server);

}  // namespace quorlane::daemon
