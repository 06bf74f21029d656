/*
 * Counts the traffic of an inbound, in total and per user. The Track methods wrap a connection so
 * that its reads and writes add to the global counters and to its user's. The counters are
 * atomics, and user_access_ guards the map that finds them, so traffic on an open connection takes
 * no lock. Counters are shared between the map and the connections, and can therefore outlive
 * their map entry.
 */
#include "core/service/ssmapi/traffic.h"

#include "core/common/network/counting.h"

namespace quorlane::ssmapi {

namespace {

// The exchange reads and zeroes in one step, so bytes added at that moment land either in this
// reading or in the next. Relaxed order is enough because no other data depends on these counts.
int64_t Take(std::atomic<int64_t>& counter, bool clear) {
  return clear ? counter.exchange(0, std::memory_order_relaxed) : counter.load(std::memory_order_relaxed);
}

void Add(Counters& counters, Counter which, int64_t n) { counters[which].fetch_add(n, std::memory_order_relaxed); }

}  // namespace

// The entry is created at first use. The caller gets a share of the counters, not a reference into
// the map, because UpdateUsers and Restore may replace the map at any time.
std::shared_ptr<Counters> TrafficManager::UserCounters(const std::string& name) {
  std::lock_guard lock(user_access_);
  auto& counters = users_[name];
  if (!counters) counters = std::make_shared<Counters>();
  return counters;
}

network::ConnPtr TrafficManager::TrackConnection(network::ConnPtr conn, const adapter::InboundContext& metadata) {
  Add(global_, kTCPSessions, 1);
  auto user = UserCounters(metadata.Identity().user);
  Add(*user, kTCPSessions, 1);
  // A connection may outlive the service: it holds what it counts into.
  auto on_read = [self = shared_from_this(), user](size_t n) {
    // What is read from the wrapped connection counts as uplink and what is written to it as
    // downlink. The packet counters are left alone for streams.
    Add(self->global_, kUplink, static_cast<int64_t>(n));
    Add(*user, kUplink, static_cast<int64_t>(n));
  };
  auto on_write = [self = shared_from_this(), user](size_t n) {
    Add(self->global_, kDownlink, static_cast<int64_t>(n));
    Add(*user, kDownlink, static_cast<int64_t>(n));
  };
  return std::make_shared<network::CountingConn>(std::move(conn), std::move(on_read), std::move(on_write));
}

network::PacketConnPtr TrafficManager::TrackPacketConnection(network::PacketConnPtr conn,
                                                             const adapter::InboundContext& metadata) {
  Add(global_, kUDPSessions, 1);
  auto user = UserCounters(metadata.Identity().user);
  Add(*user, kUDPSessions, 1);
  auto on_read = [self = shared_from_this(), user](size_t n) {
    if (n == 0) return;
    // One callback with data counts as one packet: a read of 1200 bytes adds 1200 to the uplink
    // and 1 to its packets, in the totals and for the user.
    for (Counters* counters : {&self->global_, user.get()}) {
      Add(*counters, kUplink, static_cast<int64_t>(n));
      Add(*counters, kUplinkPackets, 1);
    }
  };
  auto on_write = [self = shared_from_this(), user](size_t n) {
    if (n == 0) return;
    for (Counters* counters : {&self->global_, user.get()}) {
      Add(*counters, kDownlink, static_cast<int64_t>(n));
      Add(*counters, kDownlinkPackets, 1);
    }
  };
  return std::make_shared<network::CountingPacketConn>(std::move(conn), std::move(on_read), std::move(on_write));
}

// Keeps the counters of the listed users and drops the others. A listed user without counters gets
// none here, but at its first connection. Open connections of a dropped user still count into the
// totals and into their detached counters, and if the name returns it starts from zero.
void TrafficManager::UpdateUsers(const std::vector<std::string>& users) {
  std::lock_guard lock(user_access_);
  std::map<std::string, std::shared_ptr<Counters>> kept;
  for (const auto& name : users) {
    auto it = users_.find(name);
    if (it != users_.end()) kept.emplace(name, it->second);
  }
  users_ = std::move(kept);
}

// The caller must hold user_access_. The figures of a user without counters stay as they were
// passed in.
void TrafficManager::ReadLocked(UserObject& user, bool clear) {
  auto it = users_.find(user.username);
  if (it == users_.end()) return;
  for (int i = 0; i < kCounters; ++i) user.figures[i] = Take((*it->second)[i], clear);
}

void TrafficManager::ReadUser(UserObject& user, bool clear) {
  std::lock_guard lock(user_access_);
  ReadLocked(user, clear);
}

void TrafficManager::ReadUsers(std::vector<UserObject>& users, bool clear) {
  std::lock_guard lock(user_access_);
  for (auto& user : users) ReadLocked(user, clear);
}

// Needs no lock, as global_ is a fixed set of atomics. They are read one after another, so the
// result is not a snapshot of a single moment.
Figures TrafficManager::ReadGlobal(bool clear) {
  Figures figures{};
  for (int i = 0; i < kCounters; ++i) figures[i] = Take(global_[i], clear);
  return figures;
}

std::map<std::string, Figures> TrafficManager::UserFigures() {
  std::lock_guard lock(user_access_);
  std::map<std::string, Figures> out;
  for (const auto& [name, counters] : users_) {
    Figures figures{};
    for (int i = 0; i < kCounters; ++i) figures[i] = (*counters)[i].load(std::memory_order_relaxed);
    out.emplace(name, figures);
  }
  return out;
}

// Replaces the counters instead of adding to them, so it belongs before traffic starts:
// connections already tracked would go on counting into the old per-user counters, which are no
// longer read.
void TrafficManager::Restore(const Figures& global, const std::map<std::string, Figures>& users) {
  std::lock_guard lock(user_access_);
  for (int i = 0; i < kCounters; ++i) global_[i].store(global[i], std::memory_order_relaxed);
  std::map<std::string, std::shared_ptr<Counters>> restored;
  for (const auto& [name, figures] : users) {
    auto counters = std::make_shared<Counters>();
    for (int i = 0; i < kCounters; ++i) (*counters)[i].store(figures[i], std::memory_order_relaxed);
    restored.emplace(name, std::move(counters));
  }
  users_ = std::move(restored);
}

}  // namespace quorlane::ssmapi
