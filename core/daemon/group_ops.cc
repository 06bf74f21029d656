// The outbound groups: their stream, expansion, URL tests and selection.
#include <thread>

#include "core/adapter/manager_util.h"
#include "core/adapter/outbound_tag.h"
#include "core/common/quote.h"
#include "core/daemon/groups.h"
#include "core/daemon/started_service.h"

namespace quorlane::daemon {
namespace {

constexpr size_t kURLTestParallel = 10;

// Runs up to kURLTestParallel tests at once on tasks of their own; the rest
// wait for a slot. Ends early when `ctx` ends.
void RunURLTests(Context ctx, std::vector<adapter::OutboundPtr> members,
                 std::shared_ptr<clashapi::URLTestHistoryStorage> history) {
  struct Batch {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  auto batch = std::make_shared<Batch>();
  auto tester = GetURLTester();
  std::thread([ctx, members = std::move(members), history, batch, tester] {
    for (const auto& member : members) {
      {
        std::unique_lock lock(batch->mu);
        while (batch->running >= kURLTestParallel && !ctx.Done()) batch->cv.wait_for(lock, kStreamPoll);
        if (ctx.Done()) return;
        ++batch->running;
      }
      std::thread([ctx, member, history, batch, tester] {
        auto delay = tester(ctx, *member);
        if (!ctx.Done()) {
          if (delay)
            history->StoreURLTestHistory(member->Tag(),
                                         clashapi::URLTestHistory{std::chrono::system_clock::now(), *delay});
          else
            history->DeleteURLTestHistory(member->Tag());
        }
        std::lock_guard lock(batch->mu);
        --batch->running;
        batch->cv.notify_all();
      }).detach();
    }
  }).detach();
}

}  // namespace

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
    if (cache_file)
      if (auto expand = cache_file->LoadGroupExpand(group->Tag())) out.set_isexpand(*expand);
    for (const auto& tag : group->All()) {
      auto member = outbounds->Outbound(tag);
      if (!member) continue;
      auto* item = out.add_items();
      item->set_tag(tag);
      item->set_type(member->Type());
      if (auto result = history->LoadURLTestHistory(adapter::OutboundTag(*member))) {
        item->set_urltesttime(
            std::chrono::duration_cast<std::chrono::seconds>(result->time.time_since_epoch()).count());
        item->set_urltestdelay(result->delay);
      }
    }
    if (out.items_size() >= 2) *groups.add_group() = std::move(out);
  }
  return groups;
}

Error StartedService::SubscribeGroups(ServerStream<::daemon::Groups>& stream) {
  return SendOnNotifications(stream, *url_test_observer_, [&]() -> Error {
    ::daemon::Groups groups;
    {
      std::shared_lock lock(service_access_);
      if (StatusLocked() != ::daemon::ServiceStatus::STARTED || !instance_) return adapter::ErrInvalid();
      auto built = ReadGroups(*instance_);
      if (!built) return built.error();
      groups = std::move(built).value();
    }
    return stream.Send(groups);
  });
}

Error StartedService::SetGroupExpand(const std::string& group, bool expand) {
  auto instance = InstanceIn({::daemon::ServiceStatus::STARTING, ::daemon::ServiceStatus::STARTED});
  if (!instance) return instance.error();
  if (auto cache_file = (*instance)->CacheFile()) return cache_file->StoreGroupExpand(group, expand);
  return {};
}

Error StartedService::URLTest(const std::string& tag) {
  auto instance = InstanceIn({::daemon::ServiceStatus::STARTED});
  if (!instance) return instance.error();
  auto outbounds = (*instance)->Zaz()->Outbound();
  auto outbound = outbounds->Outbound(tag);
  if (!outbound) return Error::New("outbound group not found: " + Escape(tag));
  auto group = std::dynamic_pointer_cast<adapter::OutboundGroup>(outbound);
  if (!group) return Error::New("outbound is not a group: " + Escape(tag));
  Context ctx = (*instance)->Ctx();
  if (auto url_test = std::dynamic_pointer_cast<URLTestGroup>(group)) {
    std::thread([ctx, url_test] { url_test->URLTest(ctx, true); }).detach();
    return {};
  }
  std::vector<adapter::OutboundPtr> members;
  for (const auto& member_tag : group->All()) {
    auto member = outbounds->Outbound(member_tag);
    if (!member || std::dynamic_pointer_cast<adapter::OutboundGroup>(member)) continue;
    members.push_back(member);
  }
  RunURLTests(ctx, std::move(members), (*instance)->URLTestHistory());
  return {};
}

Error StartedService::SelectOutbound(const std::string& group, const std::string& outbound_tag) {
  auto instance = InstanceIn({::daemon::ServiceStatus::STARTING, ::daemon::ServiceStatus::STARTED});
  if (!instance) return instance.error();
  auto outbound = (*instance)->Zaz()->Outbound()->Outbound(group);
  if (!outbound) return Error::New("selector not found: " + Escape(group));
  auto selector = std::dynamic_pointer_cast<Selector>(outbound);
  if (!selector) return Error::New("outbound is not a selector: " + Escape(group));
  if (!selector->SelectOutbound(outbound_tag))
    return Error::New("outbound not found in selector: " + Escape(outbound_tag));
  url_test_subscriber_->Offer(Notification{});
  return {};
}

}  // namespace quorlane::daemon
