/*
 * Checks ConnectionTable directly, with a real tracker and test connections but no service or
 * stream. The table learns of changes in two ways: Apply takes the tracker's queued events, and
 * TrafficUpdates compares the table with the tracker on a tick. The scenarios mix both and drop
 * some events on purpose, to show that a tick makes up for a lost one and that nothing is reported
 * twice. The other tests cover the first listing, the fields of a record and the text form of
 * identifiers.
 */
#include <gtest/gtest.h>

#include "core/daemon/connection_table.h"
#include "tests/core/adapter/text_rule.h"
#include "tests/core/daemon/fakes.h"

namespace quorlane::daemon {
namespace {

using testing::JoinTestConnection;
using testing::TestConnection;
using testing::TestConnectionID;

// One event in a compact form: type, connection number, deltas, and
// whether it carries a record.
struct Ev {
  int type;
  int n;
  int64_t up = 0, down = 0;
  bool record = false;
  bool operator==(const Ev&) const = default;
};

// TestConnection keeps its number in the last byte of the identifier, so id[15] gives it back. A
// malformed identifier fails the check but does not stop the conversion.
std::vector<Ev> Compact(const std::vector<::daemon::ConnectionEvent>& events) {
  std::vector<Ev> out;
  for (const auto& e : events) {
    UUID id{};
    EXPECT_TRUE(ParseUUID(e.id(), id));
    out.push_back(Ev{e.type(), id[15], e.uplinkdelta(), e.downlinkdelta(), e.has_connection()});
  }
  return out;
}

// Lets gtest print the events in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.type << "," << e.n << "," << e.up << "," << e.down << "," << e.record << "}";
}

// Compared as plain integers with the protobuf event type, so they must equal the values of that
// enum.
constexpr int kNew = 0, kUpdate = 1, kClosed = 2;

// Drives a table through ticks and tracker events and checks what each
// step produced.
struct Step {
  // The "Lost" kinds change the tracker while its event hook is removed, so the queue never hears
  // of it. kTick asks for traffic updates and kDeliver drains the queue into the table.
  enum Kind { kJoin, kJoinLost, kLeave, kLeaveLost, kTraffic, kTick, kDeliver } kind;
  // Not used by kTick and kDeliver, which is why their rows fill it and the byte counts with
  // zeros.
  int n = 0;
  int64_t up = 0, down = 0;
  std::vector<Ev> want = {};  // for kTick and kDeliver
};

TEST(ConnectionTableTest, EventTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first scenario 100 bytes give one update of 100, the next quiet tick gives a single
  // update of 0, and after that there is silence. In the second, the 5 bytes each way never appear
  // as an update because the connection closes before a tick.
  const Case cases[] = {
      {"traffic, then quiet, then nothing",
       {{Step::kJoin, 1},
        {Step::kDeliver, 0, 0, 0, {{kNew, 1, 0, 0, true}}},
        {Step::kTraffic, 1, 100, 0},
        {Step::kTick, 0, 0, 0, {{kUpdate, 1, 100, 0}}},
        {Step::kTick, 0, 0, 0, {{kUpdate, 1, 0, 0}}},
        {Step::kTick, 0, 0, 0, {}}}},
      {"opened and closed between ticks: new then closed, no update",
       {{Step::kJoin, 2},
        {Step::kTraffic, 2, 5, 5},
        {Step::kLeave, 2},
        {Step::kDeliver, 0, 0, 0, {{kNew, 2, 0, 0, true}, {kClosed, 2, 0, 0, true}}},
        {Step::kTick, 0, 0, 0, {}}}},
      {"lost opening shows up at the next tick",
       {{Step::kJoinLost, 3}, {Step::kTick, 0, 0, 0, {{kNew, 3, 0, 0, true}}}, {Step::kTick, 0, 0, 0, {}}}},
      {"lost opening, closed before the tick: closed with its record",
       {{Step::kJoinLost, 4}, {Step::kLeave, 4}, {Step::kDeliver, 0, 0, 0, {{kClosed, 4, 0, 0, true}}}}},
      {"lost closing is repaired by the tick",
       {{Step::kJoin, 5},
        {Step::kDeliver, 0, 0, 0, {{kNew, 5, 0, 0, true}}},
        {Step::kLeaveLost, 5},
        {Step::kTick, 0, 0, 0, {{kClosed, 5, 0, 0, true}}},
        {Step::kTick, 0, 0, 0, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracker = std::make_shared<trafficontrol::Manager>();
    auto queue = std::make_shared<ConnectionEventQueue>(64);
    tracker->SetEventHook(queue);
    ConnectionTable table;
    // The tracker is still empty, so nothing is listed and everything reported later comes from
    // the steps.
    EXPECT_TRUE(table.Initial(*tracker).empty());
    std::map<int, std::shared_ptr<TestConnection>> conns;
    for (const auto& step : c.steps) {
      switch (step.kind) {
        // Both kinds share one call; the last argument is false for kJoinLost, which takes the
        // hook off around the join and puts the queue back afterwards.
        case Step::kJoin:
        case Step::kJoinLost:
          conns[step.n] = JoinTestConnection(tracker, static_cast<uint8_t>(step.n), queue, step.kind == Step::kJoin);
          break;
        case Step::kLeave:
        case Step::kLeaveLost:
          // The hook must be off before Close, as the tracker is told of the closing inside that
          // call. Setting the queue again below changes nothing for a plain kLeave.
          if (step.kind == Step::kLeaveLost) tracker->SetEventHook(nullptr);
          (void)conns[step.n]->Close();
          tracker->SetEventHook(queue);
          break;
        case Step::kTraffic:
          conns[step.n]->AddTraffic(step.up, step.down);
          break;
        case Step::kTick:
          EXPECT_EQ(Compact(table.TrafficUpdates(*tracker)), step.want);
          break;
        case Step::kDeliver: {
          // Collects the output of all queued events in order, so one kDeliver can expect several,
          // such as new and then closed.
          std::vector<::daemon::ConnectionEvent> out;
          while (auto event = queue->TryNext()) table.Apply(*event, out);
          EXPECT_EQ(Compact(out), step.want);
          break;
        }
      }
    }
  }
}

TEST(ConnectionTableTest, FirstMessageListsOpenThenClosedConnections) {
  auto tracker = std::make_shared<trafficontrol::Manager>();
  auto open = JoinTestConnection(tracker, 1, nullptr);
  // Closed before the table exists, so no event can tell of it; the listing has to take it from
  // the tracker's own record.
  auto closed = JoinTestConnection(tracker, 2, nullptr);
  (void)closed->Close();
  ConnectionTable table;
  auto events = table.Initial(*tracker);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type(), ::daemon::CONNECTION_EVENT_NEW);
  EXPECT_EQ(events[0].connection().closedat(), 0);
  EXPECT_EQ(events[1].type(), ::daemon::CONNECTION_EVENT_NEW);
  EXPECT_EQ(events[1].id(), trafficontrol::UUIDString(TestConnectionID(2)));
  // The record gives the closing time as milliseconds since the epoch, taken from the tracker's
  // metadata.
  EXPECT_EQ(
      events[1].connection().closedat(),
      std::chrono::duration_cast<std::chrono::milliseconds>(closed->Metadata().closed_at.time_since_epoch()).count());
  EXPECT_GT(events[1].connection().closedat(), 0);
  EXPECT_EQ(table.Size(), 1u);  // closed ones are not followed
}

TEST(ConnectionTableTest, ConnectionRecordFields) {
  trafficontrol::TrackerMetadata c;
  // The counters are shared pointers that the metadata does not rely on a connection to fill here,
  // so the test supplies both.
  c.upload = std::make_shared<std::atomic<int64_t>>(0);
  c.download = std::make_shared<std::atomic<int64_t>>(0);
  c.id = UUID{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0, 1, 2, 3, 4, 5, 6, 7};
  c.metadata->EditIdentity().inbound = "tun-in";
  c.metadata->EditIdentity().inbound_type = "tun";
  c.metadata->ip_version = 6;
  c.metadata->EditIdentity().network = constant::Network::kUDP;
  c.metadata->destination = network::Socksaddr::Parse("[2001:db8::1]:53").value();
  c.metadata->outbound = "from";
  c.chain = {"g", "select"};
  c.created_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234));
  *c.upload = 10;
  auto proto = BuildConnectionProto(c);
  // Every byte becomes two lower-case digits with its leading zero kept: bytes 0 and 1 give
  // "0001".
  EXPECT_EQ(proto.id(), "12345678-9abc-def0-0001-020304050607");
  EXPECT_EQ(proto.destination(), "[2001:db8::1]:53");
  // An address that was never set gives empty text and not a zero address.
  EXPECT_EQ(proto.source(), "");
  EXPECT_EQ(proto.fromoutbound(), "from");
  EXPECT_EQ(proto.createdat(), 1234);
  EXPECT_EQ(proto.uplinktotal(), 10);
  EXPECT_EQ(proto.chainlist_size(), 2);
  EXPECT_FALSE(proto.has_processinfo());
  // A connection that is still open has a closing time of 0.
  EXPECT_EQ(proto.closedat(), 0);
  EXPECT_EQ(proto.rule(), "");  // no rule matched

  // A matched rule shows its own text, without the action the controller
  // adds to it.
  c.rule = std::make_shared<adapter::testing::TextRule>("domain_suffix=[a.example]", "gw");
  EXPECT_EQ(BuildConnectionProto(c).rule(), "domain_suffix=[a.example]");
}

TEST(ConnectionTableTest, UUIDText) {
  UUID id{};
  EXPECT_FALSE(ParseUUID("not-a-uuid", id));
  // Length and dashes are right here; only the last character, "g", is not a hex digit.
  EXPECT_FALSE(ParseUUID("12345678-9abc-def0-0001-02030405060g", id));
  // Upper-case digits are accepted, but the text written back is lower-case.
  ASSERT_TRUE(ParseUUID("12345678-9ABC-def0-0001-020304050607", id));
  EXPECT_EQ(trafficontrol::UUIDString(id), "12345678-9abc-def0-0001-020304050607");
}

}  // namespace
}  // namespace quorlane::daemon
