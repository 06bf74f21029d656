// Plain two-thread copies that share a reading thread: the first bulk
// stream keeps its second thread, a later one goes on splicing once its
// ring is empty, and neither loses, reorders or miscounts a byte.
#include "core/common/network/split_copy.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <string>

#include "core/common/network/buffer.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/splice.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/support/wait_until.h"

namespace quorlane::network {
namespace {

using nettest::PosixConnect;
using nettest::PosixListener;

struct SplitCopyByteCount final : LayerCounter {
  void CountRead(size_t n) override { read += n; }
  void CountWrite(size_t n) override { written += n; }
  std::atomic<size_t> read{0}, written{0};
};

// One relayed hop: the test writes into `in`, the copier moves what the
// socket below it receives to a second socket, whose peer is `out`.
struct SplitCopyHop {
  int in = -1;
  int out = -1;
  std::shared_ptr<TcpConn> src, dst;
  SplitCopier copier;
  SplitCopyByteCount counted;
  std::atomic<bool> done{false};
  Error err;

  ~SplitCopyHop() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }
  void Start(std::shared_ptr<SplitCopyHop> self, Executor writer) {
    ReadSide rs{src.get(), {&counted}};
    WriteSide ws{dst.get(), {&counted}};
    copier.Start(*src, *dst, std::move(rs), std::move(ws), std::move(writer), std::move(self),
                 [](SplitCopier&, void* owner, Error err) {
                   auto& hop = *static_cast<SplitCopyHop*>(owner);
                   hop.err = std::move(err);
                   (void)hop.dst->CloseWrite();
                   hop.done.store(true);
                 });
  }
};

std::shared_ptr<SplitCopyHop> MakeHop(PosixListener& listener, const Executor& executor) {
  auto hop = std::make_shared<SplitCopyHop>();
  hop->in = PosixConnect(listener.port());
  // A stuck copy fails the writer's send instead of hanging the test.
  const timeval limit{10, 0};
  ::setsockopt(hop->in, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int src = listener.Accept();
  const int dst = PosixConnect(listener.port());
  hop->out = listener.Accept();
  TcpConn::Socket a(executor), b(executor);
  a.assign(boost::asio::ip::tcp::v4(), src);
  b.assign(boost::asio::ip::tcp::v4(), dst);
  hop->src = TcpConn::Make(std::move(a));
  hop->dst = TcpConn::Make(std::move(b));
  return hop;
}

size_t SplitCopyReadable(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

TEST(SplitCopier, BulkStreamsSharingAReadingThreadSpliceAfterTheFirst) {
  IoPool pool(2);
  const Executor reading = pool.At(0), writing = pool.At(1);
  PosixListener listener;
  // Room for more than one read of the copy to wait in the source.
  const int room = 4 << 20;
  ASSERT_EQ(::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
  constexpr size_t kSize = 32 << 20;
  struct Expect {
    const char* name;
    bool splicing;
  };
  // The third starts once the first two have ended and given their
  // threads back; the fifth beside the fourth once that one has moved all
  // it was sent and waits for more, still open: each is the first bulk
  // stream on its thread again.
  const Expect expects[] = {{"first", false},
                            {"second, beside the first", true},
                            {"third, after both", false},
                            {"fourth, idle after its bulk", false},
                            {"fifth, beside the idle fourth", false}};
  std::vector<std::shared_ptr<SplitCopyHop>> hops;
  std::vector<std::string> sent;
  std::vector<std::future<bool>> writers;
  std::vector<std::future<std::string>> readers;
  auto start = [&](size_t i, bool end = true) {
    auto hop = MakeHop(listener, reading);
    ASSERT_GE(hop->in, 0);
    ASSERT_GE(hop->out, 0);
    sent.push_back(nettest::Pattern(kSize, static_cast<unsigned>(i + 1)));
    writers.push_back(std::async(std::launch::async, [in = hop->in, &data = sent.back(), end] {
      const bool ok = nettest::WriteAll(in, data);
      if (end) ::shutdown(in, SHUT_WR);
      return ok;
    }));
    // More than one read's worth waits, so the copy's first read is bulk.
    ASSERT_TRUE(testutil::WaitUntil([&] { return SplitCopyReadable(hop->src->NativeHandle()) >= (256 << 10); }));
    hop->Start(hop, writing);
    hops.push_back(std::move(hop));
  };
  // Until its peer reads, a copy cannot end: more than every buffer on
  // its way holds waits to be sent.
  auto read = [&](size_t i) {
    readers.push_back(std::async(std::launch::async, [out = hops[i]->out] {
      std::string got;
      nettest::ReadToEnd(out, got);
      return got;
    }));
  };
  auto finish = [&](size_t i) {
    SCOPED_TRACE(expects[i].name);
    ASSERT_LT(i, hops.size());
    EXPECT_TRUE(writers[i].get());
    const std::string got = readers[i].get();
    EXPECT_TRUE(got == sent[i]) << "received " << got.size() << " of " << sent[i].size() << " bytes, or others";
    ASSERT_TRUE(testutil::WaitUntil([&] { return hops[i]->done.load(); }));
    EXPECT_FALSE(hops[i]->err) << hops[i]->err.Text();
    EXPECT_EQ(hops[i]->counted.read.load(), kSize);
    EXPECT_EQ(hops[i]->counted.written.load(), kSize);
    EXPECT_EQ(hops[i]->copier.Splicing(), expects[i].splicing);
  };
  sent.reserve(std::size(expects));
  start(0);
  start(1);
  ASSERT_EQ(hops.size(), 2u);
  read(0);
  read(1);
  finish(0);
  finish(1);
  start(2);
  ASSERT_EQ(hops.size(), 3u);
  read(2);
  finish(2);
  start(3, false);
  ASSERT_EQ(hops.size(), 4u);
  read(3);
  ASSERT_TRUE(testutil::WaitUntil([&] { return hops[3]->counted.written.load() == kSize; }));
  // Until it has given its threads back (a probe's stage counts the ones
  // already there).
  ASSERT_TRUE(testutil::WaitUntil([&] {
    const int held = pool.HoldStage(reading);
    pool.ReleaseStage(reading);
    return held == 0;
  }));
  start(4);
  ASSERT_EQ(hops.size(), 5u);
  read(4);
  finish(4);
  ::shutdown(hops[3]->in, SHUT_WR);
  finish(3);
  // The sockets go on their own thread.
  RunOnThreadOf(reading, [&] { hops.clear(); });
  EXPECT_EQ(PipesInUse(), 0);
}

}  // namespace
}  // namespace quorlane::network
