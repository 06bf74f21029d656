// The outbound groups: their stream, expansion, URL tests and selection.
#include "core/adapter/manager_util.h"
#include "core/adapter/outbound_tag.h"
#include "core/common/network/io_pool.h"
#include "core/common/quote.h"
#include "core/daemon/groups.h"
#include "core/daemon/started_service.h"
#include "core/transport/urltest/batch.h"

namespace quorlane::daemon {
namespace {

// Parameters are taken by value because the coroutine can outlive the call that started it;
// references could dangle after the first suspension.
network::Task<void> TestMember(Context ctx, adapter::OutboundPtr member,
                               std::shared_ptr<clashapi::URLTestHistoryStorage> history, URLTestFunc tester) {
  auto delay = co_await tester(ctx, member);
  // Once the instance has ended the result is dropped. A test cut short by shutdown would
  // otherwise look like a failure and erase the last good delay.
  if (ctx.Done()) co_return;
  // A failed test removes the stored result, so the member shows no delay instead of an outdated
  // one.
  if (delay)
    history->StoreURLTestHistory(member->Tag(), clashapi::URLTestHistory{std::chrono::system_clock::now(), *delay});
  else
    history->DeleteURLTestHistory(member->Tag());
}

// Tests the members, at most urltest::kParallelTests at once; ends early
// when `ctx` (the instance's) ends.
network::Task<void> TestMembers(Context ctx, std::vector<adapter::OutboundPtr> members,
                                std::shared_ptr<clashapi::URLTestHistoryStorage> history) {
  // Read once, so every member of this run is measured by the same tester.
  URLTestFunc tester = GetURLTester();
  // Captures by reference: ctx, members, history and tester live in this coroutine's frame, which
  // stays in place while the co_await below is pending.
  auto test = [&](size_t i) { return TestMember(ctx, members[i], history, tester); };
  co_await urltest::RunLimited(members.size(), urltest::kParallelTests, test);
}

// Holds the group by shared pointer until its test is over, and discards the returned value
// because nobody waits for it.
network::Task<void> ForcedRun(std::shared_ptr<URLTestGroup> group) { (void)co_await group->URLTest(true); }

}  // namespace

// Builds the message by walking the outbounds and keeping those that are groups. Selection and
// member list come from the group, the expanded flag from the cache file if there is one, and
// delays from the test history.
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
      // A tag with no outbound behind it is skipped and does not count toward the minimum below.
      if (!member) continue;
      auto* item = out.add_items();
      item->set_tag(tag);
      item->set_type(member->Type());
      // A member without a stored result keeps its time and delay fields unset.
      if (auto result = history->LoadURLTestHistory(adapter::OutboundTag(*member))) {
        item->set_urltesttime(
            std::chrono::duration_cast<std::chrono::seconds>(result->time.time_since_epoch()).count());
        item->set_urltestdelay(result->delay);
      }
    }
    // Groups with fewer than two resolved members are left out. One that lists three tags, two of
    // them unknown, ends with a single item and is not sent.
    if (out.items_size() >= 2) *groups.add_group() = std::move(out);
  }
  return groups;
}

Error StartedService::SubscribeGroups(ServerStream<::daemon::Groups>& stream) {
  return SendOnNotifications(stream, *url_test_observer_, [&]() -> Error {
    ::daemon::Groups groups;
    {
      // The shared lock keeps the state and instance_ from changing while the groups are read. It
      // is released before Send, so a slow client does not hold up a thread that needs the lock
      // exclusively.
      std::shared_lock lock(service_access_);
      if (StatusLocked() != ServiceState::kStarted || !instance_) return adapter::ErrInvalid();
      auto built = ReadGroups(*instance_);
      if (!built) return built.error();
      groups = std::move(built).value();
    }
    return stream.Send(groups);
  });
}

Error StartedService::SetGroupExpand(const std::string& group, bool expand) {
  auto instance = InstanceIn({ServiceState::kStarting, ServiceState::kStarted});
  if (!instance) return instance.error();
  // Without a cache file the choice is not stored, and the call still succeeds.
  if (auto cache_file = (*instance)->CacheFile()) return cache_file->StoreGroupExpand(group, expand);
  return {};
}

// Starts the test in the background and returns at once, so the caller learns of a bad tag or
// state but not of test results.
Error StartedService::URLTest(const std::string& tag) {
  auto instance = InstanceIn({ServiceState::kStarted});
  if (!instance) return instance.error();
  auto outbounds = (*instance)->Zaz()->Outbound();
  auto outbound = outbounds->Outbound(tag);
  if (!outbound) return Error::New("outbound group not found: " + Escape(tag));
  auto group = std::dynamic_pointer_cast<adapter::OutboundGroup>(outbound);
  if (!group) return Error::New("outbound is not a group: " + Escape(tag));
  // The instance's own context is passed on, so the tests end with the core they belong to.
  Context ctx = (*instance)->Ctx();
  auto executor = network::IoPoolFromContext(ctx).Next();
  // A URL test group runs its own forced test; for other groups the members are tested from here.
  if (auto url_test = std::dynamic_pointer_cast<URLTestGroup>(group)) {
    (*instance)->Tasks().Spawn(executor, ForcedRun(std::move(url_test)));
    return {};
  }
  std::vector<adapter::OutboundPtr> members;
  for (const auto& member_tag : group->All()) {
    auto member = outbounds->Outbound(member_tag);
    // Tags that resolve to nothing and nested groups are skipped, so only direct, non-group
    // members are measured.
    if (!member || std::dynamic_pointer_cast<adapter::OutboundGroup>(member)) continue;
    members.push_back(member);
  }
  (*instance)->Tasks().Spawn(executor, TestMembers(ctx, std::move(members), (*instance)->URLTestHistory()));
  return {};
}

// Also allowed while the core is starting. The lookups fail in order, each with its own message:
// no such outbound, not a selector, no such member.
Error StartedService::SelectOutbound(const std::string& group, const std::string& outbound_tag) {
  auto instance = InstanceIn({ServiceState::kStarting, ServiceState::kStarted});
  if (!instance) return instance.error();
  auto outbound = (*instance)->Zaz()->Outbound()->Outbound(group);
  if (!outbound) return Error::New("selector not found: " + Escape(group));
  auto selector = std::dynamic_pointer_cast<Selector>(outbound);
  if (!selector) return Error::New("outbound is not a selector: " + Escape(group));
  if (!selector->SelectOutbound(outbound_tag))
    return Error::New("outbound not found in selector: " + Escape(outbound_tag));
  // Reached only after the selection has succeeded; the failures above return without a
  // notification.
  url_test_subscriber_->Offer(Notification{});
  return {};
}

}  // namespace quorlane::daemon
