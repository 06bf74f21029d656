// The copy plan follows the descriptors of the layers on both sides: what
// a copy looks through, which copier it picks and what it counts.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <string>

#include "core/common/network/copy.h"
#include "core/common/network/counting.h"
#include "core/common/network/replay.h"
#include "core/common/network/stream_transform.h"
#include "core/common/network/tcp_conn.h"
#include "tests/core/common/network/net_test_util.h"

namespace quorlane::network {
namespace {

// A layer that offers copies a transform for the socket below it (one
// that would turn nothing: the plan, not the crypto, is under test) and
// passes its own reads and writes on unchanged.
class OfferingConn final : public WrapperConn, public TransformingConn {
 public:
  explicit OfferingConn(ConnPtr upstream) : WrapperConn(std::move(upstream)) {
    layer_.reads_through = false;
    layer_.writes_through = false;
    layer_.kind = LayerKind::transforming;
    // The layer names itself as the source of the transform, so a plan that stops here can call
    // ReadTransform or WriteTransform below without knowing the concrete type.
    layer_.transform = this;
  }
  // `socket` is an out-parameter: the caller gets the plain socket beneath this layer along with
  // the transform. The returned pointer refers to a member, so it holds only while the layer
  // lives.
  StreamTransform* ReadTransform(TcpConn*& socket) override {
    socket = PlainSocketBelow(*upstream_);
    return &turn_;
  }
  StreamTransform* WriteTransform(TcpConn*& socket) override {
    socket = PlainSocketBelow(*upstream_);
    return &turn_;
  }
  // Gives the test the address that a plan should carry, so it can tell that the transform came
  // from this very layer.
  const StreamTransform* turn() const { return &turn_; }

 private:
  struct Turn final : StreamTransform {
    void ReleaseIdle() override {}
  } turn_;
};

// A layer that copies must go through and that offers no transform.
class UnseenConn final : public WrapperConn {
 public:
  // Kind and transform keep their defaults. That alone sets this layer apart from OfferingConn, so
  // the two show what the offer changes in the plan.
  explicit UnseenConn(ConnPtr upstream) : WrapperConn(std::move(upstream)) {
    layer_.reads_through = false;
    layer_.writes_through = false;
  }
};

enum class PlanLayer { none, count, opaque, offer, count_over_offer, replay };

// One side of a copy. `top` owns the whole chain, while `offer` merely points into it and stays
// null without an offering layer. The totals are atomic because the copy may add to them on
// another thread than the one that checks them.
struct PlanStack {
  ConnPtr top;
  OfferingConn* offer = nullptr;
  std::atomic<size_t> read{0};
  std::atomic<size_t> written{0};
};

// Fills `s` in place rather than returning it: the counting callbacks keep a reference to `s`, so
// it must stay where it is for as long as the connections can count.
void BuildPlanStack(PlanStack& s, std::shared_ptr<TcpConn> socket, PlanLayer wrap) {
  auto counted = [&s](ConnPtr below) {
    return std::make_shared<CountingConn>(
        std::move(below), [&s](size_t n) { s.read += n; }, [&s](size_t n) { s.written += n; });
  };
  auto offering = [&s](ConnPtr below) {
    auto layer = std::make_shared<OfferingConn>(std::move(below));
    // Kept apart from `top`, since in count_over_offer the counter is outermost and hides this
    // layer.
    s.offer = layer.get();
    return layer;
  };
  switch (wrap) {
    case PlanLayer::none: s.top = socket; break;
    case PlanLayer::count: s.top = counted(socket); break;
    case PlanLayer::opaque: s.top = std::make_shared<UnseenConn>(socket); break;
    case PlanLayer::offer: s.top = offering(socket); break;
    case PlanLayer::count_over_offer: s.top = counted(offering(socket)); break;
    case PlanLayer::replay: {
      std::vector<Buffer> held;
      // The length of 5 leaves out the literal's terminating NUL, which would otherwise be sent as
      // a sixth byte.
      held.push_back(Buffer::Copy(std::as_bytes(std::span("held ", 5))));
      s.top = std::make_shared<ReplayConn>(socket, std::move(held));
      break;
    }
  }
}

TEST(CopyPlan, FollowsTheLayerDescriptors) {
  struct Case {
    const char* name;
    PlanLayer src;
    PlanLayer dst;
    // Whether the plan reaches the bare socket on that side, looking past every layer above it.
    bool reader_is_socket;
    bool writer_is_socket;
    bool plain_pair;   // splice or the split copy
    bool transformed;  // the transform copier
  };
  // A plain pair needs the socket on both sides, and the transform copier needs exactly one
  // transforming side. When both sides transform, or one is opaque, neither applies, yet the bytes
  // must still arrive through the layers.
  const Case cases[] = {
      {"plain sockets", PlanLayer::none, PlanLayer::none, true, true, true, false},
      {"counters over both sockets", PlanLayer::count, PlanLayer::count, true, true, true, false},
      {"replayed bytes before the socket", PlanLayer::replay, PlanLayer::none, true, true, true, false},
      {"an opaque source", PlanLayer::opaque, PlanLayer::none, false, true, false, false},
      {"a transforming source", PlanLayer::offer, PlanLayer::none, false, true, false, true},
      {"a transforming destination", PlanLayer::none, PlanLayer::offer, true, false, false, true},
      {"a counter over a transforming source", PlanLayer::count_over_offer, PlanLayer::count, false, true, false, true},
      {"transforming on both sides", PlanLayer::offer, PlanLayer::offer, false, false, false, false},
  };
  const std::string payload = "payload of the copy";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::IoThread io;
    nettest::PosixListener listener;
    auto dial = [&] {
      return nettest::Await(io, [&] { return DialTcp(Context::Background(), listener.addr()); });
    };
    // Each dial is accepted before the next one starts, so each peer descriptor is known to belong
    // to the socket dialled just before it.
    auto src_socket = dial();
    ASSERT_TRUE(src_socket.ok());
    int src_peer = listener.Accept();
    auto dst_socket = dial();
    ASSERT_TRUE(dst_socket.ok());
    int dst_peer = listener.Accept();
    ASSERT_GE(src_peer, 0);
    ASSERT_GE(dst_peer, 0);
    PlanStack src, dst;
    BuildPlanStack(src, *src_socket, c.src);
    BuildPlanStack(dst, *dst_socket, c.dst);
    // The 19 bytes fit in the socket's buffers, so this blocking write returns before anything
    // reads. Shutting down the write side then gives the copy an end of stream to finish on.
    ASSERT_TRUE(nettest::WriteAll(src_peer, payload));
    ::shutdown(src_peer, SHUT_WR);

    Error copied = io.Run([&]() -> Task<Error> {
      auto sides = co_await PrepareCopy(*src.top, *dst.top);
      if (!sides.ok()) co_return sides.error();
      // These checks are EXPECT and not ASSERT because a failed ASSERT does a plain `return`,
      // which a coroutine may not contain.
      EXPECT_EQ(sides->read.reader == src_socket->get(), c.reader_is_socket);
      EXPECT_EQ(sides->write.writer == dst_socket->get(), c.writer_is_socket);
      EXPECT_EQ(BothPlainTcp(*sides), c.plain_pair);
      auto transformed = FindTransformedCopy(*sides);
      EXPECT_EQ(transformed.has_value(), c.transformed);
      if (transformed) {
        // In the cases that expect a transform just one side has an offer, so the first one set is
        // the one the plan must have used.
        const OfferingConn* offer = src.offer ? src.offer : dst.offer;
        EXPECT_EQ(transformed->transform, offer->turn());
        EXPECT_EQ(transformed->src, src_socket->get());
        EXPECT_EQ(transformed->dst, dst_socket->get());
      }
      // The destination's write side is closed after the copy, whether or not it failed: ReadToEnd
      // below waits for that end of stream and would otherwise run into its time limit.
      Error err = co_await CopyPrepared(*sides);
      (void)(*dst_socket)->CloseWrite();
      co_return err;
    });
    EXPECT_FALSE(copied) << copied.Text();

    std::string got;
    EXPECT_TRUE(nettest::ReadToEnd(dst_peer, got));
    // Replayed bytes come before the socket's own, so that case expects 5 + 19 = 24 bytes.
    const std::string expected = (c.src == PlanLayer::replay ? "held " : "") + payload;
    EXPECT_EQ(got, expected);
    // Counters the copy looked past see every byte, as do those it read
    // or wrote through.
    const bool src_counts = c.src == PlanLayer::count || c.src == PlanLayer::count_over_offer;
    // A side without a counter must stay at zero, which also shows that no callback was wired to
    // the wrong stack.
    EXPECT_EQ(src.read.load(), src_counts ? payload.size() : 0u);
    EXPECT_EQ(dst.written.load(), c.dst == PlanLayer::count ? expected.size() : 0u);
    (void)src.top->Close();
    (void)dst.top->Close();
    ::close(src_peer);
    ::close(dst_peer);
  }
}

}  // namespace
}  // namespace quorlane::network
