/*
 * Tests how connections are wrapped in trackers, counted, listed while open and filed in a history
 * once closed. Creating a tracker enters it in the manager; bytes read through it count as upload
 * and bytes written as download, both on its own record and in the manager's totals. Closing it
 * takes it out of the open list and files a record. The fixture supplies one manager and a small
 * set of outbounds, and the tests drive trackers over loopback sockets or over fake connections
 * whose counters they call directly.
 */
#include "core/experimental/clashapi/trafficontrol/tracker.h"

#include <gtest/gtest.h>

#include <map>

#include "core/adapter/outbound_tag.h"
#include "tests/core/adapter/test_doubles.h"
#include "tests/core/common/network/net_test_util.h"

namespace quorlane::trafficontrol {
namespace {

namespace asio = boost::asio;
using adapter::testing::ClosingConn;

// Stands in for an outbound group that points at one member. Now() gives the tag of that member,
// which is what lets a chain be followed from group to group. Dialing and listening return an
// error, since a tracker is handed a connection that already exists.
class NamedOutbound : public adapter::OutboundGroup {
 public:
  // A group when `now` is set, else a plain outbound.
  NamedOutbound(std::string tag, std::string type, std::string now = "")
      : tag_(std::move(tag)), type_(std::move(type)), now_(std::move(now)) {}
  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::string Now() const override { return now_; }
  std::vector<std::string> All() const override { return {now_}; }
  network::Task<Result<network::ConnPtr>> DialContext(Context, std::string, network::Socksaddr) override {
    co_return Error::New("unused");
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Error::New("unused");
  }

 private:
  std::string tag_, type_, now_;
};

using adapter::testing::PlainOutbound;

using adapter::testing::FakeOutboundManager;

class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() {
    // These tags form a path, select to auto to gw, while direct doubles as the default used when
    // a tracker is given no outbound.
    outbounds_.Add(std::make_shared<NamedOutbound>("select", "selector", "auto"));
    outbounds_.Add(std::make_shared<NamedOutbound>("auto", "urltest", "gw"));
    outbounds_.Add(std::make_shared<PlainOutbound>("gw", "trojan"));
    outbounds_.Add(std::make_shared<PlainOutbound>("direct", "direct"));
    outbounds_.Add(std::make_shared<PlainOutbound>("dns-out", "dns"));
    outbounds_.SetDefault("direct");
  }
  // A tracker holds the manager that holds it until it is closed, as its
  // relay does at the end; close what a test left open.
  ~TrackerTest() override {
    for (const auto& record : manager_->Connections())
      if (auto tracker = manager_->Connection(record->id)) (void)tracker->Close();
  }
  // Default arguments are evaluated at each call, so trackers made without a connection do not
  // share one. A test that needs to look at the connection or the record afterwards passes its own
  // and keeps a pointer to it.
  std::shared_ptr<TCPConn> Track(const std::string& outbound_tag = "direct",
                                 std::shared_ptr<ClosingConn> conn = std::make_shared<ClosingConn>(),
                                 std::shared_ptr<adapter::InboundContext> record = nullptr) {
    return NewTCPTracker(std::move(conn), manager_, std::move(record), outbounds_, nullptr,
                         outbounds_.Outbound(outbound_tag));
  }

  FakeOutboundManager outbounds_;
  ManagerPtr manager_ = std::make_shared<Manager>();
};

TEST_F(TrackerTest, ChainRunsFromCarrierBackToTheChosenOutbound) {
  // For "select" the walk goes select, auto, gw, and the chain is stored in reverse, so its front
  // is the outbound that carries the traffic. The record's outbound and type come from that end:
  // "gw" and "trojan", not "select" and "selector".
  struct Case {
    std::string name;
    std::string routed;  // empty: none passed
    std::vector<std::string> chain;
    std::string outbound, type;
  } cases[] = {
      {"selector over url-test over a gateway", "select", {"gw", "auto", "select"}, "gw", "trojan"},
      {"plain outbound", "gw", {"gw"}, "gw", "trojan"},
      {"none passed: the default", "", {"direct"}, "direct", "direct"},
  };
  for (const auto& c : cases) {
    auto tracker = NewTCPTracker(std::make_shared<ClosingConn>(), manager_, {}, outbounds_, nullptr,
                                 c.routed.empty() ? nullptr : outbounds_.Outbound(c.routed));
    const auto& record = tracker->Metadata();
    EXPECT_EQ(record.chain, c.chain) << c.name;
    EXPECT_EQ(record.outbound, c.outbound) << c.name;
    EXPECT_EQ(record.outbound_type, c.type) << c.name;
    // The tracker can be found by its id as soon as it has been created, with no separate step to
    // register it.
    EXPECT_EQ(manager_->Connection(record.id), tracker) << c.name;
  }
  // A tag that names no outbound leaves the chain empty; the tracker still works.
  auto stray = NewTCPTracker(std::make_shared<ClosingConn>(), manager_, {}, outbounds_, nullptr,
                             std::make_shared<PlainOutbound>("gone", "socks"));
  EXPECT_TRUE(stray->Metadata().chain.empty());
  EXPECT_EQ(stray->Metadata().outbound, "");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the close
  // succeeded.
  EXPECT_FALSE(stray->Close());
}

TEST_F(TrackerTest, CountsStreamTrafficOverLoopback) {
  nettest::IoThread io;
  // Port 0 lets the system pick a free port, which is then read back for the clients to connect
  // to.
  asio::ip::tcp::acceptor acceptor(io.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  struct Peer {
    std::shared_ptr<TCPConn> tracker;
    int fd;
    size_t sent, received;
  };
  std::vector<Peer> peers;
  for (size_t i = 0; i < 2; ++i) {
    // Connecting before accepting does not block: the kernel completes the handshake while the
    // connection waits in the listener's queue.
    int fd = nettest::PosixConnect(port);
    ASSERT_GE(fd, 0);
    auto [conn, client] = nettest::AcceptOne(io, acceptor, fd);
    auto tracker = NewTCPTracker(conn, manager_, {}, outbounds_, nullptr, outbounds_.Outbound("gw"));
    // The sizes differ between the peers and between directions, so swapped or mixed counters
    // would show: 1017 bytes up and 300 down for the first, 2017 and 600 for the second.
    peers.push_back({tracker, client, 1000 * (i + 1) + 17, 300 * (i + 1)});
  }
  for (auto& peer : peers) {
    const std::string upload = nettest::Pattern(peer.sent, 1);
    ASSERT_TRUE(nettest::WriteAll(peer.fd, upload));
    std::string got = io.Run([&]() -> network::Task<std::string> {
      std::string out;
      std::vector<std::byte> buf(4096);
      // A stream read may return fewer bytes than were sent, so reading goes on until the full
      // size has arrived. A failed read leaves the loop early, and the comparison with the upload
      // then reports the shortfall.
      while (out.size() < peer.sent) {
        auto n = co_await peer.tracker->Read(buf);
        if (!n.ok()) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      const std::string reply = nettest::Pattern(peer.received, 2);
      (void)co_await peer.tracker->Write(std::as_bytes(std::span(reply.data(), reply.size())));
      co_return out;
    });
    EXPECT_EQ(got, upload);
  }
  int64_t up = 0, down = 0;
  for (auto& peer : peers) {
    const auto& record = peer.tracker->Metadata();
    // What the tracker reads came from the client and is its upload; what the tracker writes is
    // the client's download.
    EXPECT_EQ(record.upload->load(), static_cast<int64_t>(peer.sent));
    EXPECT_EQ(record.download->load(), static_cast<int64_t>(peer.received));
    up += static_cast<int64_t>(peer.sent);
    down += static_cast<int64_t>(peer.received);
    EXPECT_FALSE(peer.tracker->Close());
    ::close(peer.fd);
  }
  // The totals are the sums over both connections, 3034 up and 900 down, and they stay after the
  // connections have closed.
  EXPECT_EQ(manager_->Total(), std::make_pair(up, down));
  EXPECT_EQ(manager_->ConnectionsLen(), 0u);
  // The history keeps the final counts.
  auto closed = manager_->ClosedConnections();
  ASSERT_EQ(closed.size(), 2u);
  // Peers were closed in the order of the vector, so the oldest history entry belongs to the first
  // one.
  EXPECT_EQ(closed[0]->upload->load(), static_cast<int64_t>(peers[0].sent));
}

TEST_F(TrackerTest, CopyLoopsMayBypassTheTrackerAndStillCount) {
  auto tracker = Track("gw");
  // These flags tell a copy loop that it may read and write on the layer below instead of calling
  // the tracker. Bytes moved that way are still counted because the layer below carries a counter,
  // which the loop has to report to.
  ASSERT_TRUE(tracker->Layer().reads_through);
  ASSERT_TRUE(tracker->Layer().writes_through);
  network::Conn* below = tracker->Layer().below;
  ASSERT_TRUE(below && below->Layer().counter);
  // No bytes move here; the calls report them as a copy loop would. A single report reaches both
  // the connection's own count and the manager's total.
  below->Layer().counter->CountRead(10);
  below->Layer().counter->CountWrite(4);
  EXPECT_EQ(tracker->Metadata().upload->load(), 10);
  EXPECT_EQ(tracker->Metadata().download->load(), 4);
  EXPECT_EQ(manager_->Total(), std::make_pair(int64_t{10}, int64_t{4}));
}

TEST_F(TrackerTest, CountsPacketTrafficOverLoopback) {
  nettest::IoThread io;
  const auto loopback = network::Socksaddr(asio::ip::make_address("127.0.0.1"), 0);
  auto inner = network::ListenUdp(io.executor(), loopback);
  auto peer = network::ListenUdp(io.executor(), loopback);
  ASSERT_TRUE(inner.ok() && peer.ok());
  // Only the inner socket is tracked. The other one plays the client, so a datagram received on
  // the inner socket is upload and one sent from it is download.
  auto tracker = NewUDPTracker(*inner, manager_, {}, outbounds_, nullptr, outbounds_.Outbound("direct"));
  const auto inner_addr = (*inner)->LocalAddr();
  const auto peer_addr = (*peer)->LocalAddr();
  io.Run([&]() -> network::Task<void> {
    const std::string payload(700, 'u');
    auto out = network::Buffer::Copy(std::as_bytes(std::span(payload.data(), payload.size())));
    (void)co_await (*peer)->WritePacket(out, inner_addr);  // what the client sends: upload
    // A datagram is read whole in one call, so the buffer must have room for it: 2048 bytes for a
    // payload of 700.
    auto in = network::Buffer::Get(2048);
    auto from = co_await tracker->ReadPacket(in);
    EXPECT_TRUE(from.ok());
    const std::string reply(250, 'd');
    auto back = network::Buffer::Copy(std::as_bytes(std::span(reply.data(), reply.size())));
    EXPECT_FALSE(co_await tracker->WritePacket(back, peer_addr));
    auto echo = network::Buffer::Get(2048);
    (void)co_await (*peer)->ReadPacket(echo);
    // The reply is read back at the client's end, which shows that the tracker passed the datagram
    // on and did not just count it.
    EXPECT_EQ(echo.Len(), 250u);
  });
  EXPECT_EQ(tracker->Metadata().upload->load(), 700);
  EXPECT_EQ(tracker->Metadata().download->load(), 250);
  EXPECT_EQ(manager_->Total(), std::make_pair(int64_t{700}, int64_t{250}));
  EXPECT_FALSE(tracker->Close());
  (void)(*peer)->Close();
}

TEST_F(TrackerTest, HistoryKeepsTheLastThousandOldestFirst) {
  std::vector<UUID> ids;
  // One more than the limit: closing the last of the 1001 pushes out ids[0], which leaves ids[1]
  // at the front and ids[1000] at the back.
  for (int i = 0; i < 1001; ++i) {
    auto tracker = Track();
    ids.push_back(tracker->Metadata().id);
    (void)tracker->Close();
  }
  auto closed = manager_->ClosedConnections();
  ASSERT_EQ(closed.size(), kClosedConnectionsLimit);
  EXPECT_EQ(closed.front()->id, ids[1]);
  EXPECT_EQ(closed.back()->id, ids[1000]);
  // The closing time is set when the tracker closes; on an open connection it has the clock's
  // default value.
  EXPECT_NE(closed.back()->closed_at, std::chrono::system_clock::time_point{});
  // Fresh copies: changing one leaves the history as it was.
  closed.front()->outbound = "changed";
  EXPECT_EQ(manager_->ClosedConnections().front()->outbound, "direct");
}

// An open tracker keeps the connection record it was given, the one its
// relay shares, not a copy. Each slot of the history keeps its own counts
// and record: a record read before its slot was taken again keeps what it
// was filed with, and the next record's counts start from its own.
TEST_F(TrackerTest, HistorySlotsKeepTheirOwnCountsAndRecords) {
  std::vector<std::shared_ptr<TrackerMetadata>> first;
  // Each round closes exactly as many trackers as the history holds, so the second round takes
  // every slot again. Domain and count are both derived from round and i, which ties a record to
  // the connection it came from.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < kClosedConnectionsLimit; ++i) {
      auto record = std::make_shared<adapter::InboundContext>();
      record->domain = std::to_string(round * 1000 + i) + ".example";
      auto tracker = Track("direct", std::make_shared<ClosingConn>(), record);
      // This compares pointers, so an equal copy of the record would fail.
      ASSERT_EQ(tracker->Metadata().metadata, record);
      tracker->Layer().below.load()->Layer().counter->CountRead(round * 1000 + i);
      (void)tracker->Close();
    }
    // These records are fetched while round 0 still fills the history and are held across round 1,
    // to be checked after their slots have been reused.
    if (round == 0) first = manager_->ClosedConnections();
  }
  auto second = manager_->ClosedConnections();
  ASSERT_EQ(first.size(), kClosedConnectionsLimit);
  ASSERT_EQ(second.size(), kClosedConnectionsLimit);
  // For i = 499 the old record must still say 499 and "499.example", and the new one 1499 and
  // "1499.example". A count carried over in the slot would give 499 + 1499 = 1998 instead.
  for (size_t i : {size_t{0}, size_t{499}, kClosedConnectionsLimit - 1}) {
    EXPECT_EQ(first[i]->upload->load(), static_cast<int64_t>(i)) << i;
    EXPECT_EQ(first[i]->metadata->domain, std::to_string(i) + ".example") << i;
    EXPECT_EQ(second[i]->upload->load(), static_cast<int64_t>(1000 + i)) << i;
    EXPECT_EQ(second[i]->metadata->domain, std::to_string(1000 + i) + ".example") << i;
    EXPECT_EQ(second[i]->download->load(), 0) << i;
  }
}

// A closed connection's record keeps what the history shows, with the
// flow's identity shared rather than copied.
TEST_F(TrackerTest, HistoryKeepsTheShownPartsAndSharesTheIdentity) {
  auto record = std::make_shared<adapter::InboundContext>();
  adapter::FlowIdentity& identity = record->EditIdentity();
  identity.inbound = "mixed-in";
  identity.inbound_type = "mixed";
  identity.network = constant::Network::kTCP;
  identity.source = network::Socksaddr(boost::asio::ip::make_address("10.0.0.1"), 50000);
  identity.user = "ann";
  record->ip_version = 4;
  record->destination = network::Socksaddr(boost::asio::ip::make_address("1.2.3.4"), 443);
  record->domain = "example.org";
  record->protocol = "tls";
  record->outbound = "direct";
  auto tracker = Track("direct", std::make_shared<ClosingConn>(), record);
  (void)tracker->Close();
  auto closed = manager_->ClosedConnections();
  ASSERT_EQ(closed.size(), 1u);
  // The reference points into a record owned by the list in `closed`, so that list has to outlive
  // the checks below.
  const adapter::InboundContext& kept = *closed.front()->metadata;
  // The history entry and the original record must hold the same identity object, not two with
  // equal contents.
  EXPECT_EQ(kept.SharedIdentity(), record->SharedIdentity());
  EXPECT_EQ(kept.Identity().user, "ann");
  EXPECT_EQ(kept.ip_version, 4);
  EXPECT_EQ(kept.destination, record->destination);
  EXPECT_EQ(kept.domain, "example.org");
  EXPECT_EQ(kept.protocol, "tls");
  EXPECT_EQ(kept.outbound, "direct");
}

TEST_F(TrackerTest, SecondCloseFilesNothingButClosesBelowAgain) {
  // Sixteen places are more than this test can fill, so an absent third event means that none was
  // sent, not that one was dropped. The hook is set before the tracker is made; otherwise the
  // opening event would be missed.
  auto queue = std::make_shared<EventQueue>(16);
  manager_->SetEventHook(queue);
  auto conn = std::make_shared<ClosingConn>();
  auto tracker = Track("direct", conn);
  const UUID id = tracker->Metadata().id;
  EXPECT_FALSE(tracker->Close());
  EXPECT_FALSE(tracker->Close());
  // Leaving is also harmless to repeat on the manager itself: the tracker is already out, so
  // neither the history nor the queue gains an entry.
  manager_->Leave(*tracker);
  EXPECT_EQ(conn->closes.load(), 2);
  EXPECT_EQ(manager_->ClosedConnections().size(), 1u);
  auto opened = queue->TryNext();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, ConnectionEventType::kNew);
  EXPECT_EQ(opened->id, id);
  EXPECT_EQ(opened->closed_at, std::chrono::system_clock::time_point{});
  auto closed = queue->TryNext();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->type, ConnectionEventType::kClosed);
  // The event and the record it carries give the same closing time, so a receiver may use either.
  EXPECT_EQ(closed->closed_at, closed->metadata->closed_at);
  EXPECT_FALSE(queue->TryNext());
}

TEST_F(TrackerTest, FullOrClosedQueueLosesEventsWithoutWaiting) {
  // With a single place, the opening of `first` fills the queue and the opening of `second` is
  // lost. Taking that one event out and marking the queue done leaves it empty and closed, so the
  // closing of `first` is lost too.
  auto queue = std::make_shared<EventQueue>(1);
  manager_->SetEventHook(queue);
  auto first = Track();
  auto second = Track();  // dropped: the queue is full
  EXPECT_EQ(queue->TryNext()->id, first->Metadata().id);
  queue->MarkDone();
  (void)first->Close();
  EXPECT_FALSE(queue->TryNext());
  // Lost events do not touch the bookkeeping: `first` is gone from the open list and `second` is
  // still on it.
  EXPECT_EQ(manager_->ConnectionsLen(), 1u);
}

TEST_F(TrackerTest, SnapshotLeavesOutDNSConnections) {
  auto dns = Track("dns-out");
  auto gw = Track("gw");
  // The DNS connection is still tracked and listed like the others; it is left out when the
  // snapshot is built.
  EXPECT_EQ(manager_->ConnectionsLen(), 2u);
  EXPECT_EQ(manager_->Connections().size(), 2u);
  auto snapshot = manager_->Snapshot();
  ASSERT_EQ(snapshot.connections.size(), 1u);
  EXPECT_EQ(snapshot.connections[0]->Metadata().id, gw->Metadata().id);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_GT(snapshot.memory, 0u);  // sanitizers replace the allocator and report nothing
#endif
  // Bytes can be added to the totals without naming a connection. Resetting brings both totals
  // back to zero.
  manager_->PushUploaded(5);
  manager_->PushDownloaded(7);
  EXPECT_EQ(manager_->Total(), std::make_pair(int64_t{5}, int64_t{7}));
  manager_->ResetStatistic();
  EXPECT_EQ(manager_->Total(), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST(UUID, IsVersionFourInTextForm) {
  UUID a = NewUUID(), b = NewUUID();
  EXPECT_NE(a, b);
  // The high half of byte 6 holds the version, 4, and the top two bits of byte 8 hold the variant,
  // binary 10, which is 2 after the shift.
  EXPECT_EQ(a[6] >> 4, 4);
  EXPECT_EQ(a[8] >> 6, 2);
  // This value is not a version 4 one, since byte 6 is 0xcd; the text form prints the bytes as
  // they are, in groups of 4, 2, 2, 2 and 6 bytes.
  UUID fixed{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  EXPECT_EQ(UUIDString(fixed), "01234567-89ab-cdef-0011-223344556677");
}

}  // namespace
}  // namespace quorlane::trafficontrol
