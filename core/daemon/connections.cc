// The connection event stream: the tracker's table first, then openings,
// closings and per-connection traffic as they happen.
#include "core/daemon/connection_table.h"
#include "core/daemon/started_service.h"
#include "core/daemon/subscription_guard.h"

namespace quorlane::daemon {

Error StartedService::SubscribeConnections(std::chrono::nanoseconds interval,
                                           ServerStream<::daemon::ConnectionEvents>& stream) {
  QL_RETURN_IF_ERROR(WaitForStarted(stream));
  // The stream keeps the tracker it reads, not the core: a core closed
  // while the stream is open is freed.
  std::weak_ptr<daemon::Instance> held;
  trafficontrol::ManagerPtr tracker;
  {
    auto instance = Instance();
    auto controller = instance ? instance->ClashServer() : nullptr;
    tracker = controller ? controller->TrafficManager() : nullptr;
    held = instance;
  }
  if (!tracker) return Error::New("clash server not available");
  auto subscribed = connection_event_observer_->Subscribe();
  if (!subscribed) return subscribed.error();
  SubscriptionGuard<trafficontrol::ConnectionEvent> leave{*connection_event_observer_, *subscribed};

  ConnectionTable table;
  auto send_initial = [&]() -> Error {
    ::daemon::ConnectionEvents first;
    first.set_reset(true);
    for (auto& event : table.Initial(*tracker)) *first.add_events() = std::move(event);
    return stream.Send(first);
  };
  // After a rebuild the stream follows the new core's tracker, starting
  // from a fresh table.
  auto follow_held = [&]() -> Error {
    auto now_held = Instance();
    // Compared by owner, so a new instance is never taken for a freed one.
    const bool same = !held.owner_before(now_held) && !now_held.owner_before(held);
    if (!now_held || same) return {};
    auto next = now_held->ClashServer() ? now_held->ClashServer()->TrafficManager() : nullptr;
    if (!next) return {};
    held = now_held;
    tracker = next;
    table.Clear();
    return send_initial();
  };
  auto send_events = [&](std::vector<::daemon::ConnectionEvent> events) -> Error {
    if (events.empty()) return {};
    ::daemon::ConnectionEvents batch;
    for (auto& event : events) *batch.add_events() = std::move(event);
    return stream.Send(batch);
  };

  QL_RETURN_IF_ERROR(send_initial());
  interval = StreamInterval(interval);
  auto next_tick = std::chrono::steady_clock::now() + interval;
  for (;;) {
    QL_RETURN_IF_ERROR(StreamEnded(stream));
    auto now = std::chrono::steady_clock::now();
    auto wait = next_tick > now ? std::min<std::chrono::steady_clock::duration>(next_tick - now, kStreamPoll)
                                : std::chrono::steady_clock::duration::zero();
    auto event = leave.subscription->NextFor(wait);
    QL_RETURN_IF_ERROR(follow_held());
    if (event) {
      std::vector<::daemon::ConnectionEvent> out;
      table.Apply(*event, out);
      while (auto more = leave.subscription->TryNext()) table.Apply(*more, out);
      QL_RETURN_IF_ERROR(send_events(std::move(out)));
    } else if (leave.subscription->Done()) {
      return {};
    }
    // Due ticks run even while events keep coming, or a busy core would
    // never report traffic.
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick += interval;
      if (next_tick < std::chrono::steady_clock::now()) next_tick = std::chrono::steady_clock::now() + interval;
      QL_RETURN_IF_ERROR(send_events(table.TrafficUpdates(*tracker)));
    }
  }
}

}  // namespace quorlane::daemon
