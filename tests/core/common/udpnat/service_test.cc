// The NAT table split in shards: together they hold at most the table's
// size, a shard with no flow of its own still makes room in the others,
// and closing the table closes the flows of every shard.
#include "core/common/udpnat/service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <vector>

#include "tests/support/wait_until.h"

namespace quorlane::udpnat {
namespace {

class NatShardDiscardWriter final : public ReplyWriter {
 public:
  Error WriteReply(network::Buffer& buffer) override {
    buffer.Release();
    return {};
  }
};

struct NatShardTable {
  std::mutex mu;
  std::vector<network::PacketConnPtr> flows;
  std::vector<size_t> prepared_shards;
  std::shared_ptr<Service> service;

  explicit NatShardTable(size_t shards) {
    service = std::make_shared<Service>(
        [this](const network::Socksaddr&, const network::Socksaddr&, size_t shard) {
          std::lock_guard lock(mu);
          prepared_shards.push_back(shard);
          return Admission{Context::Background(), std::make_shared<NatShardDiscardWriter>()};
        },
        [this](Context, network::PacketConnPtr flow, network::Socksaddr, network::Socksaddr) {
          std::lock_guard lock(mu);
          flows.push_back(std::move(flow));
        },
        std::chrono::seconds(300), Context::Background(), false, shards);
  }
  ~NatShardTable() { service->Close(); }
  size_t Handled() {
    std::lock_guard lock(mu);
    return flows.size();
  }
  void Feed(int client, size_t shard) {
    static const std::byte datagram[] = {std::byte{1}};
    service->NewPacket(datagram, network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), uint16_t(client)),
                       network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), 53), shard);
  }
};

TEST(UdpNatShardTest, ShardsTogetherHoldAtMostTheTableSize) {
  NatShardTable table(3);
  // Shards 0 and 1 fill the table; later datagrams of the same clients,
  // fed through the same shards, open nothing new.
  for (int round = 0; round < 2; ++round)
    for (int client = 1; client <= int(kMaxFlows); ++client) table.Feed(client, size_t(client % 2));
  EXPECT_EQ(table.service->Size(), kMaxFlows);
  ASSERT_TRUE(testutil::WaitUntil([&] { return table.Handled() == kMaxFlows; }));
  // New clients on the empty shard 2 each take the room of a flow of the
  // others.
  for (int client = int(kMaxFlows) + 1; client <= int(kMaxFlows) + 10; ++client) table.Feed(client, 2);
  EXPECT_EQ(table.service->Size(), kMaxFlows);
  ASSERT_TRUE(testutil::WaitUntil([&] { return table.Handled() == kMaxFlows + 10; }));
  {
    std::lock_guard lock(table.mu);
    // The admission is told the shard its flow lives in.
    EXPECT_EQ(table.prepared_shards.back(), 2u);
    EXPECT_EQ(table.prepared_shards.front(), 1u);
  }
  // Closing the table closes the flows of every shard: their readers end.
  table.service->Close();
  EXPECT_EQ(table.service->Size(), 0u);
  std::vector<network::PacketConnPtr> flows;
  {
    std::lock_guard lock(table.mu);
    flows = table.flows;
  }
  for (auto& flow : flows) {
    network::Buffer buffer = network::Buffer::Get(64);
    auto read = [](network::PacketConnPtr flow, network::Buffer& buffer) -> network::Task<bool> {
      auto source = co_await flow->ReadPacket(buffer);
      co_return source.ok();
    };
    auto done = boost::asio::co_spawn(flow->GetExecutor(), read(flow, buffer), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(done.get());
  }
}

}  // namespace
}  // namespace quorlane::udpnat
