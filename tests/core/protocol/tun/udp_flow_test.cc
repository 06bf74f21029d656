#include "core/protocol/tun/udp_flow.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/core/common/network/net_test_util.h"

namespace quorlane::tun {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A datagram whose first four bytes number it and whose length varies with
// the number, crossing the small and large block sizes.
std::vector<uint8_t> Numbered(uint32_t n) {
  const size_t len = n % 7 == 0 ? 9000 : 4 + n % 1500;
  std::vector<uint8_t> out(len, static_cast<uint8_t>(n));
  std::memcpy(out.data(), &n, 4);
  return out;
}

class UdpFlowTest : public ::testing::Test {
 protected:
  std::shared_ptr<UdpFlow> MakeFlow(std::chrono::nanoseconds timeout) {
    FlowKey key;
    key.src.bytes[0] = 10;
    key.dst.bytes[0] = 10;
    key.sport = 1000;
    key.dport = 53;
    // Replies are not written in these tests.
    auto device = std::make_shared<DeviceWriter>(::open("/dev/null", O_WRONLY | O_CLOEXEC), 0);
    return std::make_shared<UdpFlow>(io_.executor(), device, pool_, key, 9000, timeout,
                                     [this](const FlowKey&) { closed_.fetch_add(1); });
  }

  // Reads one datagram on the flow's thread.
  Result<std::vector<uint8_t>> Read(UdpFlow& flow) {
    return nettest::Await(io_, [&flow]() -> network::Task<Result<std::vector<uint8_t>>> {
      network::Buffer buffer = network::Buffer::Get(network::kLargeBufferSize);
      buffer.Reset(network::kPacketHeadroom);
      auto from = co_await flow.ReadPacket(buffer);
      if (!from) co_return from.error();
      auto* data = reinterpret_cast<const uint8_t*>(buffer.Data());
      co_return std::vector<uint8_t>(data, data + buffer.Len());
    });
  }

  nettest::IoThread io_;
  std::shared_ptr<DatagramPool> pool_ = std::make_shared<DatagramPool>();
  std::atomic<int> closed_{0};
};

// The packet thread and the flow's thread run at once, the reader often
// finding the queue empty and waiting: every datagram queued arrives, once,
// in order and intact, and the blocks go round instead of piling up.
TEST_F(UdpFlowTest, QueuedDatagramsArriveInOrderAcrossThreads) {
  auto flow = MakeFlow(1min);
  constexpr uint32_t kCount = 50000;
  auto reader = asio::co_spawn(
      io_.io(),
      [flow]() -> network::Task<std::string> {
        network::Buffer buffer = network::Buffer::Get(network::kLargeBufferSize);
        for (uint32_t want = 0; want < kCount; ++want) {
          buffer.Reset(network::kPacketHeadroom);
          auto from = co_await flow->ReadPacket(buffer);
          if (!from) co_return "read " + std::to_string(want) + ": " + from.error().Text();
          const auto expected = Numbered(want);
          if (buffer.Len() != expected.size() || std::memcmp(buffer.Data(), expected.data(), expected.size()) != 0)
            co_return "datagram " + std::to_string(want) + " differs";
        }
        co_return "";
      },
      asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (uint32_t n = 0; n < kCount; ++n) {
    const auto datagram = Numbered(n);
    // A full queue refuses; the test waits for room so nothing is dropped.
    while (!flow->Push(datagram, UdpFlow::Clock::now())) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "reader stalled at " << n;
      std::this_thread::yield();
    }
    if (n % 3000 == 0) std::this_thread::sleep_for(2ms);  // let the reader run dry and wait
  }
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready) << "a queued datagram was not delivered";
  EXPECT_EQ(reader.get(), "");
  // Each block size: at most what the queue holds and the one being read.
  EXPECT_LE(pool_->Blocks(), int64_t{2 * (kUdpFlowQueue + 1)});
  (void)flow->Close();
  io_.Drain();
}

// One datagram at a time, as a query and its answer go, each queued the
// moment the reader has taken the one before and is about to wait again:
// every lone datagram must wake the reader, or it sits until the time-out.
TEST_F(UdpFlowTest, EveryLoneDatagramWakesTheReader) {
  auto flow = MakeFlow(1min);
  constexpr uint32_t kRounds = 20000;
  std::atomic<uint32_t> taken{0};
  auto reader = asio::co_spawn(
      io_.io(),
      [flow, &taken]() -> network::Task<Error> {
        network::Buffer buffer = network::Buffer::Get(network::kLargeBufferSize);
        for (uint32_t n = 0; n < kRounds; ++n) {
          buffer.Reset(network::kPacketHeadroom);
          auto from = co_await flow->ReadPacket(buffer);
          if (!from) co_return from.error();
          taken.store(n + 1, std::memory_order_release);
        }
        co_return Error();
      },
      asio::use_future);
  uint32_t stalled = kRounds;
  for (uint32_t n = 0; n < kRounds && stalled == kRounds; ++n) {
    EXPECT_TRUE(flow->Push(Numbered(n), UdpFlow::Clock::now()));
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (taken.load(std::memory_order_acquire) <= n && stalled == kRounds)
      if (std::chrono::steady_clock::now() > give_up) stalled = n;
  }
  EXPECT_EQ(stalled, kRounds) << "datagram " << stalled << " was left waiting";
  (void)flow->Close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  const Error err = reader.get();
  if (stalled == kRounds) {
    EXPECT_FALSE(err) << err.Text();
  }
  io_.Drain();
}

TEST_F(UdpFlowTest, FullQueueDropsAndSilentFlowTimesOut) {
  auto flow = MakeFlow(100ms);
  uint32_t accepted = 0;
  for (uint32_t n = 0; n < kUdpFlowQueue + 10; ++n) accepted += flow->Push(Numbered(n), UdpFlow::Clock::now());
  EXPECT_EQ(accepted, kUdpFlowQueue);
  for (uint32_t n = 0; n < kUdpFlowQueue; ++n) {
    auto got = Read(*flow);
    ASSERT_TRUE(got) << n << ": " << got.error().Text();
    ASSERT_EQ(*got, Numbered(n));
  }
  // Room again once read. The idle time runs from the last datagram.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(flow->Push(Numbered(7), UdpFlow::Clock::now()));
  ASSERT_TRUE(Read(*flow));
  auto idle = Read(*flow);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().Is(ErrTimeout())) << idle.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  io_.Drain();
  EXPECT_EQ(closed_.load(), 1);
}

TEST_F(UdpFlowTest, CloseEndsAWaitingRead) {
  auto flow = MakeFlow(1min);
  auto reader = asio::co_spawn(
      io_.io(),
      [flow]() -> network::Task<Error> {
        network::Buffer buffer = network::Buffer::Get(network::kLargeBufferSize);
        auto from = co_await flow->ReadPacket(buffer);
        co_return from ? Error() : from.error();
      },
      asio::use_future);
  ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  (void)flow->Close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reader.get().Is(ErrClosed()));
  io_.Drain();
  EXPECT_EQ(closed_.load(), 1);
}

}  // namespace
}  // namespace quorlane::tun
