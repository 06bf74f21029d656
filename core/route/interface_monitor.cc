/*
 * Turns kernel network notices into a choice of the default interface. NetworkMonitor passes a
 * notice to its registered callbacks; DefaultInterfaceMonitor registers one that restarts a timer,
 * and the timer runs Check. Check refreshes the finder, reads the routes, lets
 * ChooseDefaultInterface pick and reports a changed result to its own callback. Both classes
 * release mu_ before they run callbacks, so a callback may call methods that take it.
 */
#include "core/route/interface_monitor.h"

#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/common/network/io_pool.h"
#include "platform/netlink.h"

namespace quorlane::route {

NetworkMonitor::~NetworkMonitor() { (void)Close(); }

Error NetworkMonitor::Start() {
  auto executor = network::IoPoolFromContext(ctx_).Next();
  auto watcher = corvane::platform::NetlinkWatcher::Open(executor, [this] { Notify(); });
  if (!watcher) return watcher.error();
  std::lock_guard lock(mu_);
  watcher_ = std::move(*watcher);
  return {};
}

Error NetworkMonitor::Close() {
  std::shared_ptr<corvane::platform::NetlinkWatcher> watcher;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and closed after it, since a Notify on the I/O thread may be
    // waiting for mu_.
    watcher = std::move(watcher_);
    callbacks_.clear();
  }
  if (watcher) watcher->Close();
  return {};
}

NetworkMonitor::Handle NetworkMonitor::RegisterCallback(Callback callback) {
  std::lock_guard lock(mu_);
  // Handles start at 1, because the counter is raised before use.
  callbacks_.emplace_back(++next_, std::make_shared<Callback>(std::move(callback)));
  return next_;
}

void NetworkMonitor::UnregisterCallback(Handle handle) {
  std::lock_guard lock(mu_);
  std::erase_if(callbacks_, [&](const auto& entry) { return entry.first == handle; });
}

void NetworkMonitor::Notify() {
  std::vector<std::shared_ptr<Callback>> callbacks;
  {
    std::lock_guard lock(mu_);
    // The copies share the callbacks, so one that unregisters itself while running is not
    // destroyed under its own call.
    for (const auto& [handle, callback] : callbacks_) callbacks.push_back(callback);
  }
  for (const auto& callback : callbacks) (*callback)();
}

int ChooseDefaultInterface(const std::vector<corvane::platform::RouteEntry>& routes,
                           const std::vector<network::NetworkInterface>& interfaces,
                           const std::vector<std::string>& mine) {
  int best = 0;
  uint64_t best_metric = 0;
  for (const auto& route : routes) {
    if (route.family != AF_INET || route.dst_len != 0 || route.type != RTN_UNICAST || route.table != RT_TABLE_MAIN ||
        route.oif == 0)
      continue;
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const network::NetworkInterface& i) { return i.index == route.oif; });
    if (it == interfaces.end() || !it->Up() || !it->Running() || it->Loopback() || it->arphrd == ARPHRD_NONE)
      continue;
    if (std::find(mine.begin(), mine.end(), it->name) != mine.end()) continue;
    if (std::none_of(it->addresses.begin(), it->addresses.end(), [](const auto& a) { return a.addr.is_v4(); }))
      continue;
    // Linux has no interface metric of its own: the route's metric decides.
    const uint64_t metric = route.priority;
    // The test for 0 lets the first candidate in, as no metric is below the initial 0. With
    // metrics 600, 100 and 100 on interfaces 3, 2 and 4, best becomes 3, then 2, and stays there.
    if (best == 0 || metric < best_metric) {
      best = route.oif;
      best_metric = metric;
    }
  }
  return best;
}

DefaultInterfaceMonitor::DefaultInterfaceMonitor(std::shared_ptr<NetworkMonitor> network,
                                                 std::shared_ptr<InterfaceFinder> finder, log::Logger& logger,
                                                 RouteReader routes)
    : network_(std::move(network)),
      finder_(std::move(finder)),
      logger_(&logger),
      routes_(routes ? std::move(routes) : RouteReader([] { return corvane::platform::ReadRoutes(AF_INET); })) {}

DefaultInterfaceMonitor::~DefaultInterfaceMonitor() { (void)Close(); }

Error DefaultInterfaceMonitor::Start() {
  {
    std::lock_guard lock(mu_);
    closed_ = false;
  }
  // A failed first check is logged and does not fail Start: there may be no network yet, and a
  // later notice repeats the check.
  if (Error err = Check()) logger_->Error(err);
  if (network_) {
    handle_ = network_->RegisterCallback([this] { Schedule(); });
    registered_ = true;
  }
  return {};
}

Error DefaultInterfaceMonitor::Close() {
  // New notices are cut off first, then closed_ turns away a Schedule or Check that has not yet
  // passed its test. The timer is stopped outside the lock that its function takes.
  if (registered_ && network_) network_->UnregisterCallback(handle_);
  registered_ = false;
  std::unique_ptr<taskmonitor::Timer> timer;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    timer = std::move(timer_);
  }
  if (timer) timer->Stop();
  return {};
}

void DefaultInterfaceMonitor::Schedule() {
  std::unique_ptr<taskmonitor::Timer> previous;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    previous = std::move(timer_);
  }
  // A notice within the delay moves the check back again.
  if (previous) previous->Stop();
  auto timer = taskmonitor::CurrentClock().AfterFunc(kCheckDelay, [this] {
    if (Error err = Check()) logger_->Error(err);
  });
  std::lock_guard lock(mu_);
  // Close may have run while the lock was free; a timer stored now would be left running after it.
  if (closed_) {
    timer->Stop();
    return;
  }
  timer_ = std::move(timer);
}

Error DefaultInterfaceMonitor::Check() {
  // Held through the callback too, so that reports go out in the order of the checks.
  std::lock_guard check(check_mu_);
  if (Error err = finder_->Update()) return Wrap("update interface", err);
  auto routes = routes_();
  if (!routes) return Wrap("check interface", routes.error());
  const auto interfaces = finder_->Interfaces();
  const int index = ChooseDefaultInterface(*routes, interfaces, MyInterfaces());
  std::optional<adapter::NetworkInterface> next;
  if (index != 0)
    for (const auto& iface : interfaces)
      if (iface.index == index) next = adapter::FromSystemInterface(iface);
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    // Close came during the reads above, so the result is dropped without a report.
    if (closed_) return {};
    // The flag starts false, so a first check that finds nothing is reported as well.
    if (!next) {
      // The callbacks hear of a lost interface once, until one returns.
      notify = !reported_none_;
      reported_none_ = true;
      current_.reset();
    } else {
      // A change of index or name is a new default interface; a change of
      // its addresses alone is not.
      notify = !current_ || current_->index != next->index || current_->name != next->name;
      reported_none_ = false;
      current_ = next;
    }
  }
  if (notify && callback_) callback_(next);
  // The callback hears of a loss once, but a repeated check that finds no route still returns this
  // error for the log.
  if (!next) return Error::New("check interface: no route to internet");
  return {};
}

std::optional<adapter::NetworkInterface> DefaultInterfaceMonitor::DefaultInterface() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::vector<std::string> DefaultInterfaceMonitor::MyInterfaces() const {
  std::lock_guard lock(mu_);
  return mine_;
}

void DefaultInterfaceMonitor::RegisterMyInterface(std::string name) {
  std::lock_guard lock(mu_);
  if (std::find(mine_.begin(), mine_.end(), name) == mine_.end()) mine_.push_back(std::move(name));
}

}  // namespace quorlane::route
