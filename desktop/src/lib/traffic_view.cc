/*
 * Answers a traffic poll from just the first message of two streams, one with the running totals
 * and one with the connections. Speeds are derived here: TrafficSample keeps the previous totals
 * and their time under a mutex and divides the change by the time passed. The reply starts with
 * zeros and an empty list, and each stream fills its own part, so if one fails the other's figures
 * still stand.
 */
#include "desktop/src/lib/traffic_view.h"

#include <cmath>
#include <limits>

namespace tamrik {
namespace {

// Over a very short gap the division would inflate small changes: 1000 more in 0.01 s would read
// as 100000 a second, and a gap of zero would divide by zero.
constexpr double kMinimumSeconds = 0.2;
// The streams' report interval the request asks for, in nanoseconds.
constexpr std::int64_t kStreamInterval = 1000;

std::int64_t Rate(std::int64_t now, std::int64_t before, double seconds) {
  if (now < before) return 0;
  // The difference of two non-negative totals; as a double it cannot
  // overflow, and the rounded rate saturates at the largest value.
  const double rate = std::round((static_cast<double>(now) - static_cast<double>(before)) / seconds);
  // As a double the largest value rounds up to 2^63, which no longer fits the integer type. The
  // test is therefore >=, since casting a rate of exactly 2^63 would be undefined.
  if (rate >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(rate);
}

// Built in place, in the reply's key order: a poll maps every open
// connection, a thousand or more.
Json ConnectionEntry(const daemon::Connection& c) {
  Json chains = Json::array();
  auto& links = chains.get_ref<Json::array_t&>();
  links.reserve(static_cast<size_t>(c.chainlist_size()));
  for (const std::string& link : c.chainlist()) links.emplace_back(link);
  Json entry = Json::object();
  // Appending straight to the object's storage skips the search for an existing key, so the keys
  // below must stay distinct. A new field should also raise the reserved count.
  auto& fields = entry.get_ref<Json::object_t&>();
  fields.reserve(8);
  fields.emplace_back("id", c.id());
  // Connections without a domain show their destination instead.
  fields.emplace_back("host", c.domain().empty() ? c.destination() : c.domain());
  fields.emplace_back("network", c.network());
  fields.emplace_back("upload", c.uplinktotal());
  fields.emplace_back("download", c.downlinktotal());
  fields.emplace_back("chains", std::move(chains));
  // Whatever is not exactly "direct" counts as proxied, an empty type included.
  fields.emplace_back("proxied", c.outboundtype() != "direct");
  fields.emplace_back("rule", c.rule());
  return entry;
}

}  // namespace

Speeds TrafficSample::Advance(std::int64_t up_total, std::int64_t down_total) {
  std::lock_guard lock(mutex_);
  // Read under the lock, so that concurrent calls store their times in order and the gap is never
  // negative.
  const auto now = clock_();
  Speeds speeds;
  if (last_) {
    const double seconds = std::chrono::duration<double>(now - last_->at).count();
    if (seconds >= kMinimumSeconds) {
      speeds.up = Rate(up_total, last_->up, seconds);
      speeds.down = Rate(down_total, last_->down, seconds);
    }
  }
  // Replaced even when the gap was too short or a total went down, so the next speed is measured
  // from this call. After totals of 500 and then 100, the second call gives 0 and a third with 300
  // counts 200.
  last_ = Sample{up_total, down_total, now};
  return speeds;
}

Json VpnGetTraffic(HelperClient& helper, TrafficSample& sample) {
  Json view = Json::object();
  view["up"] = 0;
  view["down"] = 0;
  view["upTotal"] = 0;
  view["downTotal"] = 0;
  view["connections"] = Json::array();
  ChannelOutcome outcome = helper.Channel();
  if (!outcome.connection) return view;
  HelperConnection& c = *outcome.connection;

  daemon::SubscribeStatusRequest status_request;
  status_request.set_interval(kStreamInterval);
  daemon::Status status;
  const std::function<std::unique_ptr<grpc::ClientReader<daemon::Status>>(grpc::ClientContext*)> open_status =
      [&](grpc::ClientContext* context) { return c.daemon().SubscribeStatus(context, status_request); };
  if (c.FirstMessage(open_status, &status)) {
    view["upTotal"] = status.uplinktotal();
    view["downTotal"] = status.downlinktotal();
    const Speeds speeds = sample.Advance(status.uplinktotal(), status.downlinktotal());
    view["up"] = speeds.up;
    view["down"] = speeds.down;
  }

  daemon::SubscribeConnectionsRequest connections_request;
  connections_request.set_interval(kStreamInterval);
  daemon::ConnectionEvents events;
  const std::function<std::unique_ptr<grpc::ClientReader<daemon::ConnectionEvents>>(grpc::ClientContext*)>
      open_connections =
          [&](grpc::ClientContext* context) { return c.daemon().SubscribeConnections(context, connections_request); };
  if (c.FirstMessage(open_connections, &events)) {
    auto& list = view["connections"].get_ref<Json::array_t&>();
    list.reserve(static_cast<size_t>(events.events_size()));
    for (const daemon::ConnectionEvent& event : events.events()) {
      // A non-zero closing time marks a connection that has ended; only open ones are listed.
      if (!event.has_connection() || event.connection().closedat() != 0) continue;
      list.push_back(ConnectionEntry(event.connection()));
    }
  }
  return view;
}

}  // namespace tamrik
