// The service status stream, the periodic status samples and the start
// time and log level of the running core.
#include "core/daemon/started_service.h"
#include "core/daemon/subscription_guard.h"
#include "core/daemon/system_stats.h"
#include "core/daemon/unix_millis.h"

namespace quorlane::daemon {
namespace {

// Milliseconds of the first instant of year 1: no core has started.
constexpr int64_t kNoStartTime = -62135596800000;

}  // namespace

// The order matters: subscribing first queues any change made while the current record is being
// sent, at the price of a possible repeat.
Error StartedService::SubscribeServiceStatus(ServerStream<ServiceStatus>& stream) {
  auto subscribed = status_observer_->Subscribe();
  if (!subscribed) return subscribed.error();
  SubscriptionGuard<ServiceStatus> leave{*status_observer_, *subscribed};
  QL_RETURN_IF_ERROR(stream.Send(CurrentStatus()));
  for (;;) {
    QL_RETURN_IF_ERROR(StreamEnded(stream));
    auto next = leave.subscription->NextFor(kStreamPoll);
    if (!next) {
      // Distinguishes the end of the observer from a poll that merely timed out; the former ends
      // the call normally.
      if (leave.subscription->Done()) return {};
      continue;
    }
    QL_RETURN_IF_ERROR(stream.Send(*next));
  }
}

::daemon::Status StartedService::ReadStatus() const {
  ::daemon::Status status;
  status.set_memory(ProcessMemory());
  status.set_tasks(ProcessTasks());
  auto instance = Instance();
  if (!instance) return status;
  // Outgoing connections are counted by the connection manager and incoming ones by the traffic
  // tracker, so either number can be present without the other.
  if (auto manager = instance->ConnectionManager()) status.set_connectionsout(manager->Count());
  if (auto controller = instance->ClashServer()) {
    if (auto tracker = controller->TrafficManager()) {
      status.set_trafficavailable(true);
      auto [up, down] = tracker->Total();
      status.set_uplinktotal(up);
      status.set_downlinktotal(down);
      status.set_connectionsin(static_cast<int32_t>(tracker->ConnectionsLen()));
    }
  }
  return status;
}

// Sends one sample immediately, then one per tick. Uplink and downlink are differences between
// neighbouring samples: totals of 200 and then 260 yield 60.
Error StartedService::SubscribeStatus(std::chrono::nanoseconds interval, ServerStream<::daemon::Status>& stream) {
  interval = StreamInterval(interval);
  auto sample = ReadStatus();
  QL_RETURN_IF_ERROR(stream.Send(sample));
  int64_t last_up = sample.uplinktotal(), last_down = sample.downlinktotal();
  auto next_tick = std::chrono::steady_clock::now() + interval;
  for (;;) {
    QL_RETURN_IF_ERROR(StreamEnded(stream));
    auto now = std::chrono::steady_clock::now();
    if (now < next_tick) {
      // The cap keeps the end check above running every kStreamPoll even when the next tick is
      // minutes away.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(next_tick - now, kStreamPoll));
      continue;
    }
    next_tick += interval;
    // Drops missed ticks: with a 2 s interval, a tick due at 4 and a wake at 9, the next one is
    // 11, not 6.
    if (next_tick < now) next_tick = now + interval;
    sample = ReadStatus();
    sample.set_uplink(sample.uplinktotal() - last_up);
    sample.set_downlink(sample.downlinktotal() - last_down);
    last_up = sample.uplinktotal();
    last_down = sample.downlinktotal();
    QL_RETURN_IF_ERROR(stream.Send(sample));
  }
}

Result<::daemon::StartedAt> StartedService::GetStartedAt() {
  ::daemon::StartedAt out;
  // Guards `started_at_`, which is tested and then read.
  std::shared_lock lock(service_access_);
  out.set_startedat(started_at_ ? UnixMillis(*started_at_) : kNoStartTime);
  return out;
}

Result<::daemon::DefaultLogLevel> StartedService::GetDefaultLogLevel() {
  // Also accepted while starting, so the level can be read before the core is up.
  auto instance = InstanceIn({ServiceState::kStarting, ServiceState::kStarted});
  if (!instance) return instance.error();
  ::daemon::DefaultLogLevel out;
  out.set_level(static_cast<::daemon::LogLevel>((*instance)->Zaz()->LogFactory()->Level()));
  return out;
}

}  // namespace quorlane::daemon
