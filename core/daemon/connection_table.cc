/*
 * Turns the tracker's records and events into the messages a client receives, and remembers per
 * open connection the counters last reported. Initial fills that memory, Apply adjusts it as
 * events arrive, and TrafficUpdates compares it with the tracker to find traffic, missed openings
 * and missed closes. An id in the snapshots means the client has been told the connection is open,
 * which is how the paths avoid announcing it twice. The table takes no lock, so one stream must
 * use it from one thread at a time.
 */
#include "core/daemon/connection_table.h"

#include <set>

#include "core/daemon/unix_millis.h"

namespace quorlane::daemon {
namespace {

// A time point at the epoch stands for a time that was never recorded.
bool IsSet(std::chrono::system_clock::time_point t) { return t.time_since_epoch().count() != 0; }

std::string SocketAddress(const network::Socksaddr& address) {
  if (!address.IsValid()) return {};
  return address.String();
}

}  // namespace

::daemon::Connection BuildConnectionProto(const trafficontrol::TrackerMetadata& c) {
  ::daemon::Connection out;
  // The record must carry metadata; it is dereferenced unchecked, as are the two counters below.
  const adapter::InboundContext& m = *c.metadata;
  const adapter::FlowIdentity& id = m.Identity();
  out.set_id(trafficontrol::UUIDString(c.id));
  out.set_inbound(id.inbound);
  out.set_inboundtype(id.inbound_type);
  out.set_ipversion(m.ip_version);
  out.set_network(std::string(constant::NetworkName(id.network)));
  out.set_source(SocketAddress(id.source));
  out.set_destination(SocketAddress(m.destination));
  out.set_domain(m.domain);
  out.set_protocol(m.protocol);
  out.set_user(id.user);
  out.set_fromoutbound(m.outbound);
  out.set_createdat(UnixMillis(c.created_at));
  // The two totals are read one after the other while traffic may still flow, so they need not
  // belong to the same instant.
  out.set_uplinktotal(c.upload->load());
  out.set_downlinktotal(c.download->load());
  out.set_rule(RuleText(c.rule));
  out.set_outbound(c.outbound);
  out.set_outboundtype(c.outbound_type);
  for (const auto& tag : c.chain) out.add_chainlist(tag);
  // Process details are added only when known; otherwise the message field stays unset rather than
  // present and empty.
  if (id.process_info) {
    auto* info = out.mutable_processinfo();
    info->set_processid(id.process_info->process_id);
    info->set_userid(id.process_info->user_id);
    info->set_username(id.process_info->user_name);
    info->set_processpath(id.process_info->process_path);
    for (const auto& name : id.process_info->android_package_names) info->add_packagenames(name);
  }
  return out;
}

ConnectionTable::ConnectionTable(Clock clock) : clock_(std::move(clock)) {}

std::chrono::system_clock::time_point ConnectionTable::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

// Adds to the snapshots without clearing them, so a table that is reused for another tracker needs
// Clear first.
std::vector<::daemon::ConnectionEvent> ConnectionTable::Initial(const trafficontrol::Manager& tracker) {
  std::vector<::daemon::ConnectionEvent> out;
  for (const auto& c : tracker.Connections()) {
    auto& event = out.emplace_back();
    event.set_type(::daemon::CONNECTION_EVENT_NEW);
    event.set_id(trafficontrol::UUIDString(c->id));
    *event.mutable_connection() = BuildConnectionProto(*c);
    snapshots_[c->id] = Snapshot{c->upload->load(), c->download->load(), false};
  }
  // Closed connections get no snapshot. With one, the next TrafficUpdates would find them missing
  // from the open set and report a second close.
  for (const auto& c : tracker.ClosedConnections()) {
    auto& event = out.emplace_back();
    event.set_type(::daemon::CONNECTION_EVENT_NEW);
    event.set_id(trafficontrol::UUIDString(c->id));
    *event.mutable_connection() = BuildConnectionProto(*c);
    event.mutable_connection()->set_closedat(UnixMillis(c->closed_at));
  }
  return out;
}

void ConnectionTable::Apply(const trafficontrol::ConnectionEvent& event, std::vector<::daemon::ConnectionEvent>& out) {
  if (event.type == trafficontrol::ConnectionEventType::kNew) {
    // The stream subscribes before it calls Initial, so a connection opened in between is both in
    // the first message and in the queue. The known id drops the repeat.
    if (!event.metadata || snapshots_.count(event.id)) return;
    snapshots_[event.id] = Snapshot{event.metadata->upload->load(), event.metadata->download->load(), false};
    auto& next = out.emplace_back();
    next.set_type(::daemon::CONNECTION_EVENT_NEW);
    next.set_id(trafficontrol::UUIDString(event.id));
    *next.mutable_connection() = BuildConnectionProto(*event.metadata);
  } else if (event.type == trafficontrol::ConnectionEventType::kClosed) {
    // Forgetting the id here keeps the next TrafficUpdates from reporting this close again.
    snapshots_.erase(event.id);
    // The close time comes from the event, else from the record, else from the clock, so the
    // client always gets one.
    auto closed_at = IsSet(event.closed_at)                               ? event.closed_at
                     : event.metadata && IsSet(event.metadata->closed_at) ? event.metadata->closed_at
                                                                          : Now();
    auto& next = out.emplace_back();
    next.set_type(::daemon::CONNECTION_EVENT_CLOSED);
    next.set_id(trafficontrol::UUIDString(event.id));
    next.set_closedat(UnixMillis(closed_at));
    // A record with a zero id counts as absent; the event then carries just the id and the close
    // time.
    if (event.metadata && event.metadata->id != UUID{}) {
      *next.mutable_connection() = BuildConnectionProto(*event.metadata);
      next.mutable_connection()->set_closedat(UnixMillis(closed_at));
    }
  }
}

std::vector<::daemon::ConnectionEvent> ConnectionTable::TrafficUpdates(const trafficontrol::Manager& tracker) {
  std::vector<::daemon::ConnectionEvent> out;
  std::set<UUID> open;
  for (const auto& c : tracker.Connections()) {
    open.insert(c->id);
    const int64_t a = c->upload->load(), b = c->download->load();
    auto it = snapshots_.find(c->id);
    // Open in the tracker but not yet reported: announced here with its totals, and a queued
    // opening event for it is later dropped by Apply.
    if (it == snapshots_.end()) {
      snapshots_[c->id] = Snapshot{a, b, false};
      auto& event = out.emplace_back();
      event.set_type(::daemon::CONNECTION_EVENT_NEW);
      event.set_id(trafficontrol::UUIDString(c->id));
      *event.mutable_connection() = BuildConnectionProto(*c);
      continue;
    }
    Snapshot& s = it->second;
    // Updates carry the growth since the last snapshot, not totals.
    auto update = [&](int64_t up, int64_t down) {
      auto& event = out.emplace_back();
      event.set_type(::daemon::CONNECTION_EVENT_UPDATE);
      event.set_id(trafficontrol::UUIDString(c->id));
      event.set_uplinkdelta(up);
      event.set_downlinkdelta(down);
    };
    // A counter below its snapshot gives no usable difference, so the new values become the
    // baseline without a delta. From 500 down to 200, a later 260 is reported as 60. If the last
    // update showed traffic, a zero update ends it.
    if (a < s.uplink || b < s.downlink) {
      if (s.had_traffic) update(0, 0);
      s = Snapshot{a, b, false};
    } else if (a > s.uplink || b > s.downlink) {
      // With a snapshot of 100 up and 40 down, counters of 150 and 40 send 50 and 0.
      update(a - s.uplink, b - s.downlink);
      s = Snapshot{a, b, true};
    } else if (s.had_traffic) {
      s = Snapshot{a, b, false};
      update(0, 0);
    }
  }
  std::vector<std::shared_ptr<trafficontrol::TrackerMetadata>> closed;
  bool closed_read = false;
  // Snapshots whose id is not in the open set belong to connections that closed without Apply
  // having seen it yet.
  for (auto it = snapshots_.begin(); it != snapshots_.end();) {
    if (open.count(it->first)) {
      ++it;
      continue;
    }
    // The closed list is fetched at most once per tick, and not at all when nothing has vanished.
    if (!closed_read) {
      closed = tracker.ClosedConnections();
      closed_read = true;
    }
    auto& event = out.emplace_back();
    event.set_type(::daemon::CONNECTION_EVENT_CLOSED);
    event.set_id(trafficontrol::UUIDString(it->first));
    std::shared_ptr<trafficontrol::TrackerMetadata> found;
    for (const auto& c : closed)
      if (c->id == it->first) found = c;
    if (found) {
      auto closed_at = IsSet(found->closed_at) ? found->closed_at : Now();
      *event.mutable_connection() = BuildConnectionProto(*found);
      event.mutable_connection()->set_closedat(UnixMillis(closed_at));
      event.set_closedat(UnixMillis(closed_at));
    } else {
      // The tracker no longer lists the connection, so the close carries no record and the current
      // time stands in for the real one.
      event.set_closedat(UnixMillis(Now()));
    }
    // erase returns the next element, which keeps the loop valid while entries are removed.
    it = snapshots_.erase(it);
  }
  return out;
}

}  // namespace quorlane::daemon
