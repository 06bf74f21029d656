// The status, group and command operations of the wrapper.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/adapter/manager_util.h"
#include "core/adapter/outbound_tag.h"
#include "core/common/quote.h"
#include "core/daemon/groups.h"
#include "core/daemon/started_service.h"
#include "core/daemon/subscription_guard.h"
#include "core/daemon/system_stats.h"

namespace quorlane::daemon {
namespace {

// Bounds how late a waiting loop notices that its stream or context has ended, since neither end
// wakes the waits below.
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr size_t kURLTestParallel = 10;
// Milliseconds of the first instant of year 1: no core has started.
constexpr int64_t kNoStartTime = -62135596800000;

// Sub-millisecond parts are cut off, not rounded: 1.9996 s after the epoch gives 1999.
int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Zero and negative requests become one second. Without this, a zero interval would make the
// sampling loop send without pause.
std::chrono::nanoseconds StreamInterval(int64_t nanos) {
  return nanos <= 0 ? std::chrono::nanoseconds(std::chrono::seconds(1)) : std::chrono::nanoseconds(nanos);
}

// Runs up to kURLTestParallel tests at once on tasks of their own; the rest
// wait for a slot. Ends early when `ctx` ends.
void RunURLTests(Context ctx, std::vector<adapter::OutboundPtr> members,
                 std::shared_ptr<clashapi::URLTestHistoryStorage> history) {
  // Shared by the dispatching thread and the test threads. `running` counts tests launched and not
  // yet finished and is guarded by `mu`; `cv` tells the dispatcher that a slot came free.
  struct Batch {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  // Held by shared_ptr because the detached threads outlive this call; the last one to finish
  // frees it.
  auto batch = std::make_shared<Batch>();
  auto tester = GetURLTester();
  // The dispatcher has its own thread because it blocks while all slots are taken, and the caller
  // must not wait for that. Everything is captured by value, as the caller's frame may be gone by
  // the time it runs.
  std::thread([ctx, members = std::move(members), history, batch, tester] {
    for (const auto& member : members) {
      {
        // With ten tests running, the eleventh member waits here. The wait is timed because the
        // end of `ctx` does not signal `cv`; the loop then rechecks both conditions at least every
        // kPoll.
        std::unique_lock lock(batch->mu);
        while (batch->running >= kURLTestParallel && !ctx.Done()) batch->cv.wait_for(lock, kPoll);
        if (ctx.Done()) return;
        // Counted before the thread exists and under the lock. Counting inside the new thread
        // would let the loop see a stale number and launch more than ten.
        ++batch->running;
      }
      std::thread([ctx, member, history, batch, tester] {
        auto delay = tester(ctx, *member);
        // Once the context has ended, the outcome is dropped: a test that failed because of that
        // end would otherwise erase the member's stored result.
        if (!ctx.Done()) {
          // A success replaces the stored delay and stamps it with the present time; a failure
          // removes the entry, so readers see no result instead of an outdated one.
          if (delay)
            history->StoreURLTestHistory(member->Tag(),
                                         clashapi::URLTestHistory{std::chrono::system_clock::now(), *delay});
          else
            history->DeleteURLTestHistory(member->Tag());
        }
        // Reached whatever the test's outcome, since a slot that was not given back would shrink
        // the limit for the rest of the batch.
        std::lock_guard lock(batch->mu);
        --batch->running;
        batch->cv.notify_all();
      }).detach();
    }
  }).detach();
}

}  // namespace

// Subscribes before sending the current record, so a change between the two steps is queued and
// not lost. The reader may therefore see the same status twice.
Error StartedService::SubscribeServiceStatus(ServerStream<::daemon::ServiceStatus>& stream) {
  auto subscribed = status_observer_->Subscribe();
  if (!subscribed) return subscribed.error();
  // Unsubscribes on every return below, including those hidden in QL_RETURN_IF_ERROR.
  SubscriptionGuard<::daemon::ServiceStatus> leave{*status_observer_, *subscribed};
  QL_RETURN_IF_ERROR(stream.Send(CurrentStatus()));
  for (;;) {
    QL_RETURN_IF_ERROR(StreamEnded(stream));
    auto next = leave.subscription->NextFor(kPoll);
    // An empty result means either that kPoll passed or that the observer ended. Only the latter
    // finishes the call, and it does so without an error.
    if (!next) {
      if (leave.subscription->Done()) return {};
      continue;
    }
    QL_RETURN_IF_ERROR(stream.Send(*next));
  }
}

::daemon::Status StartedService::ReadStatus() const {
  ::daemon::Status status;
  // Process figures are filled in before the instance is looked up, so a sample taken with no core
  // still carries them, with the traffic fields at their defaults.
  status.set_memory(ProcessMemory());
  status.set_tasks(ProcessTasks());
  auto instance = Instance();
  if (!instance) return status;
  if (auto manager = instance->ConnectionManager()) status.set_connectionsout(manager->Count());
  if (auto controller = instance->ClashServer()) {
    if (auto tracker = controller->TrafficManager()) {
      // Lets the reader tell totals that are truly zero from totals that are absent because there
      // is no tracker.
      status.set_trafficavailable(true);
      auto [up, down] = tracker->Total();
      status.set_uplinktotal(up);
      status.set_downlinktotal(down);
      status.set_connectionsin(static_cast<int32_t>(tracker->ConnectionsLen()));
    }
  }
  return status;
}

// The first sample goes out at once with no uplink or downlink, as there is nothing to compare
// with. Later samples carry the growth since the previous one: totals of 1000 and then 1500 give
// an uplink of 500. The figure is per interval, not scaled to a second.
Error StartedService::SubscribeStatus(const ::daemon::SubscribeStatusRequest& request,
                                      ServerStream<::daemon::Status>& stream) {
  const auto interval = StreamInterval(request.interval());
  auto sample = ReadStatus();
  QL_RETURN_IF_ERROR(stream.Send(sample));
  int64_t last_up = sample.uplinktotal(), last_down = sample.downlinktotal();
  auto next_tick = std::chrono::steady_clock::now() + interval;
  for (;;) {
    QL_RETURN_IF_ERROR(StreamEnded(stream));
    auto now = std::chrono::steady_clock::now();
    if (now < next_tick) {
      // Sleeps in slices of at most kPoll, so that a long interval does not delay noticing the end
      // of the stream.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(next_tick - now, kPoll));
      continue;
    }
    next_tick += interval;
    // Advancing from the planned tick keeps the rhythm free of drift; a loop that fell too far
    // behind starts afresh instead of sending a burst. With a 1 s interval and a tick due at 10.0,
    // waking at 10.3 plans 11.0, but waking at 12.5 plans 13.5.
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
  std::shared_lock lock(service_access_);
  out.set_startedat(started_at_ ? UnixMillis(*started_at_) : kNoStartTime);
  return out;
}

Result<::daemon::DefaultLogLevel> StartedService::GetDefaultLogLevel() {
  auto instance = InstanceIn({::daemon::ServiceStatus::STARTING, ::daemon::ServiceStatus::STARTED});
  if (!instance) return instance.error();
  ::daemon::DefaultLogLevel out;
  // Converted by number, so the values of the two level enumerations must stay in step.
  out.set_level(static_cast<::daemon::LogLevel>((*instance)->Zaz()->LogFactory()->Level()));
  return out;
}

// Takes no lock itself; SubscribeGroups calls it with `service_access_` held shared, which keeps
// the instance in place during the walk.
Result<::daemon::Groups> StartedService::ReadGroups(daemon::Instance& instance) const {
  ::daemon::Groups groups;
  auto outbounds = instance.Zaz()->Outbound();
  auto cache_file = instance.CacheFile();
  auto history = instance.URLTestHistory();
  for (const auto& outbound : outbounds->Outbounds()) {
    auto group = std::dynamic_pointer_cast<adapter::OutboundGroup>(outbound);
    if (!group) continue;
    ::daemon::Group out;
    out.set_tag(group->Tag());
    out.set_type(group->Type());
    out.set_selectable(std::dynamic_pointer_cast<Selector>(group) != nullptr);
    out.set_selected(group->Now());
    // The flag stays at its default, false, when there is no cache file or nothing was stored for
    // this group.
    if (cache_file)
      if (auto expand = cache_file->LoadGroupExpand(group->Tag())) out.set_isexpand(*expand);
    for (const auto& tag : group->All()) {
      auto member = outbounds->Outbound(tag);
      // A tag that resolves to no outbound is left out, so a group can show fewer items than it
      // lists.
      if (!member) continue;
      auto* item = out.add_items();
      item->set_tag(tag);
      item->set_type(member->Type());
      if (auto result = history->LoadURLTestHistory(adapter::OutboundTag(*member))) {
        // Whole seconds, unlike the start time, which is sent in milliseconds.
        item->set_urltesttime(
            std::chrono::duration_cast<std::chrono::seconds>(result->time.time_since_epoch()).count());
        item->set_urltestdelay(result->delay);
      }
    }
    // Counts resolved members, not listed tags: a group listing three tags of which one resolves
    // is omitted, as it offers no choice.
    if (out.items_size() >= 2) *groups.add_group() = std::move(out);
  }
  return groups;
}

// Each notification only says that something changed; its content is ignored and the whole group
// list is read and sent again. Subscribing before the first read means a change during that read
// triggers another round.
Error StartedService::SubscribeGroups(ServerStream<::daemon::Groups>& stream) {
  QL_RETURN_IF_ERROR(WaitForStarted(stream));
  auto subscribed = url_test_observer_->Subscribe();
  if (!subscribed) return subscribed.error();
  SubscriptionGuard<Notification> leave{*url_test_observer_, *subscribed};
  for (;;) {
    ::daemon::Groups groups;
    {
      // The lock ends with this block, before Send, so a slow reader cannot hold up a status
      // change. The state is checked anew each round because the core may have stopped during the
      // wait.
      std::shared_lock lock(service_access_);
      if (StatusLocked() != ::daemon::ServiceStatus::STARTED || !instance_) return adapter::ErrInvalid();
      auto built = ReadGroups(*instance_);
      if (!built) return built.error();
      groups = std::move(built).value();
    }
    QL_RETURN_IF_ERROR(stream.Send(groups));
    for (;;) {
      QL_RETURN_IF_ERROR(StreamEnded(stream));
      if (leave.subscription->NextFor(kPoll)) break;
      if (leave.subscription->Done()) return {};
    }
  }
}

Error StartedService::SetGroupExpand(const ::daemon::SetGroupExpandRequest& request) {
  auto instance = InstanceIn({::daemon::ServiceStatus::STARTING, ::daemon::ServiceStatus::STARTED});
  if (!instance) return instance.error();
  // Without a cache file there is nowhere to keep the flag, and the call still succeeds.
  if (auto cache_file = (*instance)->CacheFile())
    return cache_file->StoreGroupExpand(request.grouptag(), request.isexpand());
  return {};
}

Result<::daemon::ClashModeStatus> StartedService::GetClashModeStatus() {
  auto instance = InstanceIn({::daemon::ServiceStatus::STARTED});
  if (!instance) return instance.error();
  auto controller = (*instance)->ClashServer();
  if (!controller) return adapter::ErrInvalid();
  ::daemon::ClashModeStatus out;
  for (const auto& mode : controller->ModeList()) out.add_modelist(mode);
  out.set_currentmode(controller->Mode());
  return out;
}

// Follows the pattern of SubscribeGroups with the mode as payload. The instance is looked up again
// each round, so after a reload the mode comes from the new core's controller.
Error StartedService::SubscribeClashMode(ServerStream<::daemon::ClashMode>& stream) {
  QL_RETURN_IF_ERROR(WaitForStarted(stream));
  auto subscribed = clash_mode_observer_->Subscribe();
  if (!subscribed) return subscribed.error();
  SubscriptionGuard<Notification> leave{*clash_mode_observer_, *subscribed};
  for (;;) {
    auto instance = InstanceIn({::daemon::ServiceStatus::STARTED});
    if (!instance) return instance.error();
    auto controller = (*instance)->ClashServer();
    if (!controller) return adapter::ErrInvalid();
    ::daemon::ClashMode mode;
    mode.set_mode(controller->Mode());
    QL_RETURN_IF_ERROR(stream.Send(mode));
    for (;;) {
      QL_RETURN_IF_ERROR(StreamEnded(stream));
      if (leave.subscription->NextFor(kPoll)) break;
      if (leave.subscription->Done()) return {};
    }
  }
}

Error StartedService::SetClashMode(const ::daemon::ClashMode& request) {
  auto instance = InstanceIn({::daemon::ServiceStatus::STARTED});
  if (!instance) return instance.error();
  // A core without a controller ignores the request and reports success, whereas
  // GetClashModeStatus fails in that case.
  if (auto controller = (*instance)->ClashServer()) controller->SetMode(request.mode());
  return {};
}

// Returns once the tests are handed to background threads, so success means only that the group
// was found. Results and failures of single tests show up in the history, not here.
Error StartedService::URLTest(const ::daemon::URLTestRequest& request) {
  auto instance = InstanceIn({::daemon::ServiceStatus::STARTED});
  if (!instance) return instance.error();
  auto outbounds = (*instance)->Zaz()->Outbound();
  const std::string& tag = request.outboundtag();
  auto outbound = outbounds->Outbound(tag);
  if (!outbound) return Error::New("outbound group not found: " + Escape(tag));
  auto group = std::dynamic_pointer_cast<adapter::OutboundGroup>(outbound);
  if (!group) return Error::New("outbound is not a group: " + Escape(tag));
  // The tests are bound to the instance's context, not to the call, so they go on after the reply.
  Context ctx = (*instance)->Ctx();
  // This kind of group runs its own test; the members of other groups are tested one by one below.
  // The captured pointer keeps the group alive on the detached thread.
  if (auto url_test = std::dynamic_pointer_cast<URLTestGroup>(group)) {
    std::thread([ctx, url_test] { url_test->URLTest(ctx, true); }).detach();
    return {};
  }
  std::vector<adapter::OutboundPtr> members;
  for (const auto& member_tag : group->All()) {
    auto member = outbounds->Outbound(member_tag);
    // Nested groups are skipped along with unknown tags, so only direct, non-group members are
    // tested.
    if (!member || std::dynamic_pointer_cast<adapter::OutboundGroup>(member)) continue;
    members.push_back(member);
  }
  RunURLTests(ctx, std::move(members), (*instance)->URLTestHistory());
  return {};
}

Error StartedService::SelectOutbound(const ::daemon::SelectOutboundRequest& request) {
  auto instance = InstanceIn({::daemon::ServiceStatus::STARTING, ::daemon::ServiceStatus::STARTED});
  if (!instance) return instance.error();
  auto outbound = (*instance)->Zaz()->Outbound()->Outbound(request.grouptag());
  if (!outbound) return Error::New("selector not found: " + Escape(request.grouptag()));
  auto selector = std::dynamic_pointer_cast<Selector>(outbound);
  if (!selector) return Error::New("outbound is not a selector: " + Escape(request.grouptag()));
  if (!selector->SelectOutbound(request.outboundtag()))
    return Error::New("outbound not found in selector: " + Escape(request.outboundtag()));
  // Makes SubscribeGroups send the list again, now with the new selection; it listens on the URL
  // test observer, which this queue feeds.
  url_test_subscriber_->Offer(Notification{});
  return {};
}

Result<::daemon::SystemProxyStatus> StartedService::GetSystemProxyStatus() { return handler_->SystemProxyStatus(); }

Error StartedService::SetSystemProxyEnabled(const ::daemon::SetSystemProxyEnabledRequest& request) {
  return handler_->SetSystemProxyEnabled(request.enabled());
}

Error StartedService::CloseConnection(const ::daemon::CloseConnectionRequest& request) {
  auto instance = InstanceIn({::daemon::ServiceStatus::STARTING, ::daemon::ServiceStatus::STARTED});
  if (!instance) return instance.error();
  UUID id{};
  if (!ParseUUID(request.id(), id)) id = UUID{};
  // A missing controller, tracker or connection is not an error, and the result of Close is
  // dropped, so the caller learns nothing about whether a connection was closed.
  if (auto controller = (*instance)->ClashServer())
    if (auto tracker = controller->TrafficManager())
      if (auto connection = tracker->Connection(id)) (void)connection->Close();
  return {};
}

// Uses Instance() and not InstanceIn, so it works in any state that still holds an instance and
// succeeds quietly when there is none.
Error StartedService::CloseAllConnections() {
  if (auto instance = Instance())
    if (auto manager = instance->ConnectionManager()) manager->CloseAll();
  return {};
}

Result<::daemon::DeprecatedWarnings> StartedService::GetDeprecatedWarnings() {
  auto instance = InstanceIn({::daemon::ServiceStatus::STARTED});
  if (!instance) return instance.error();
  ::daemon::DeprecatedWarnings out;
  for (const auto& note : (*instance)->Deprecated()->Get()) {
    auto* warning = out.add_warnings();
    warning->set_message(note.Message());
    warning->set_impending(note.Impending());
    warning->set_migrationlink(note.migration_link);
  }
  return out;
}

// The handler decides how to stop; this method does not touch the instance or the status itself.
Error StartedService::StopService() { return handler_->ServiceStop(); }

Error StartedService::ReloadService() { return handler_->ServiceReload(); }

}  // namespace quorlane::daemon
