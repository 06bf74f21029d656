/*
 * Checks how a group tracks connections through the wrappers it hands out, and which of them an
 * interrupt closes. Each test keeps the inner connection beside its wrapper, so it can compare the
 * inner close count with the group's size. The last test covers the context marker for external
 * connections, which needs no group.
 */
#include "core/common/interrupt/group.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/core/adapter/test_doubles.h"

namespace quorlane::interrupt {
namespace {

using adapter::testing::ClosingConn;

// Counts closes for the packet side. The remaining methods finish at once with fixed results,
// since the tests here only need Close.
class CountingClosePacketConn : public network::PacketConn {
 public:
  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer&) override { co_return ErrClosed(); }
  network::Task<Error> WritePacket(network::Buffer&, const network::Socksaddr&) override { co_return Error{}; }
  Error Close() override {
    ++closes;
    return {};
  }
  network::Socksaddr LocalAddr() const override { return {}; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return {}; }
  int closes = 0;
};

TEST(InterruptGroup, SwitchClosesInternalAndOptionallyExternal) {
  auto group = Group::Make();
  auto internal = std::make_shared<ClosingConn>();
  auto external = std::make_shared<ClosingConn>();
  auto internal_packet = std::make_shared<CountingClosePacketConn>();
  // The flag marks a connection as external. The wrappers must stay in named variables: a dropped
  // wrapper leaves the group, and the size would then fall short of 3.
  auto w1 = group->NewConn(internal, false);
  auto w2 = group->NewConn(external, true);
  auto w3 = group->NewPacketConn(internal_packet, false);
  EXPECT_EQ(group->Size(), 3u);

  // Option off: internal ones close, the external one stays tracked, also
  // at a second switch.
  group->Interrupt(false);
  EXPECT_EQ(internal->closes, 1);
  EXPECT_EQ(internal_packet->closes, 1);
  EXPECT_EQ(external->closes, 0);
  EXPECT_EQ(group->Size(), 1u);
  group->Interrupt(false);
  EXPECT_EQ(external->closes, 0);
  EXPECT_EQ(group->Size(), 1u);

  // Option on: everything closes and the list is empty.
  group->Interrupt(true);
  EXPECT_EQ(external->closes, 1);
  EXPECT_EQ(group->Size(), 0u);

  // Closing an interrupted wrapper closes the connection again, harmlessly.
  (void)w1->Close();
  // One close came from the interrupt and one from the wrapper, which still forwards Close after
  // it has left the group.
  EXPECT_EQ(internal->closes, 2);
  EXPECT_EQ(group->Size(), 0u);
}

TEST(InterruptGroup, UserCloseLeavesListAtOnce) {
  auto group = Group::Make();
  auto conn = std::make_shared<ClosingConn>();
  auto wrapped = group->NewConn(conn, false);
  (void)wrapped->Close();
  EXPECT_EQ(group->Size(), 0u);
  (void)wrapped->Close();
  EXPECT_EQ(conn->closes, 2);
  group->Interrupt(true);
  // The count stays at 2 because the wrapper left the list at its first close, so the interrupt no
  // longer reaches this connection.
  EXPECT_EQ(conn->closes, 2);
  // Copies look through the wrapper to the connection itself.
  EXPECT_EQ(wrapped->Layer().below, conn.get());
  EXPECT_TRUE(wrapped->Layer().reads_through);
  EXPECT_TRUE(wrapped->Layer().writes_through);
  // A wrapper dropped without a close stops being tracked.
  { auto dropped = group->NewConn(std::make_shared<ClosingConn>(), true); }
  EXPECT_EQ(group->Size(), 0u);
}

TEST(InterruptGroup, ExternalMarker) {
  Context ctx = Context::Background();
  EXPECT_FALSE(IsExternalConnectionFromContext(ctx));
  Context marked = ContextWithIsExternalConnection(ctx);
  EXPECT_TRUE(IsExternalConnectionFromContext(marked));
  // A context derived from the marked one keeps the mark, while the original `ctx` stays unmarked
  // because marking returns a new context.
  EXPECT_TRUE(IsExternalConnectionFromContext(marked.WithValue(std::make_shared<int>(1))));
  EXPECT_FALSE(IsExternalConnectionFromContext(ctx));
}

}  // namespace
}  // namespace quorlane::interrupt
