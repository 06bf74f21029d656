// The process lookup: the Linux searcher finds the process that owns a
// local socket, and the router's cache answers repeats for 200 ms.
#include "core/route/process_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/core/common/network/net_test_util.h"

namespace quorlane::route {
namespace {

// The test process opens both ends of the connection itself, so the owner it expects is its own
// executable and process id.
TEST(ProcessSearcher, FindsTheOwnerOfALocalSocket) {
  auto searcher = process::NewSearcher();
  ASSERT_TRUE(searcher);
  nettest::PosixListener listener;
  const int client = nettest::PosixConnect(listener.port());
  ASSERT_GE(client, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
  // The kernel picked the client's port; getsockname reports it in network byte order.
  const network::Socksaddr source(boost::asio::ip::make_address("127.0.0.1"), ntohs(local.sin_port));
  auto owner = (*searcher)->FindProcessInfo(Context::Background(), "tcp", source, listener.addr());
  ASSERT_TRUE(owner) << owner.error().Text();
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  // readlink writes no terminating zero, so the length has to come from its result.
  EXPECT_EQ((*owner)->process_path, std::string(self, size_t(n)));
  EXPECT_EQ((*owner)->process_id, uint32_t(::getpid()));
  EXPECT_EQ((*owner)->user_id, -1);
  ::close(client);

  // A listening socket is no connection; another network is never found.
  const network::Socksaddr listening = listener.addr();
  for (const char* network : {"tcp", "ip"}) {
    auto missing = (*searcher)->FindProcessInfo(Context::Background(), network, listening, {});
    ASSERT_FALSE(missing) << network;
    EXPECT_EQ(missing.error().Text(), "process not found for " + listening.String()) << network;
    EXPECT_TRUE(missing.error().Is(process::ErrNotFound()));
  }
}

// Stands behind the cache: `calls` grows only when a lookup was not answered from there. It is
// raised before the `fail` check, so failed searches count as well.
class CountingSearcher final : public process::Searcher {
 public:
  Result<process::OwnerPtr> FindProcessInfo(const Context&, std::string_view, const network::Socksaddr&,
                                            const network::Socksaddr&) override {
    ++calls;
    if (fail) return Error::New("process not found for somewhere");
    return process::OwnerPtr(std::make_shared<adapter::ConnectionOwner>());
  }
  Error Close() override { return {}; }
  int calls = 0;
  bool fail = false;
};

// The cache reads this through its clock function, so entries age without any sleeping.
ProcessCache::Clock::time_point fake_now{std::chrono::hours(1)};

TEST(ProcessCache, AnswersRepeatsFor200Milliseconds) {
  auto searcher = std::make_shared<CountingSearcher>();
  ProcessCache cache(searcher, [] { return fake_now; });
  const network::Socksaddr source(boost::asio::ip::make_address("127.0.0.1"), 4000);
  const network::Socksaddr destination(boost::asio::ip::make_address("127.0.0.1"), 80);
  const Context ctx = Context::Background();
  ASSERT_TRUE(cache.Find(ctx, "tcp", source, destination));
  fake_now += std::chrono::milliseconds(150);
  ASSERT_TRUE(cache.Find(ctx, "tcp", source, destination));
  // The entry is 150 ms old here and still answers.
  EXPECT_EQ(searcher->calls, 1);
  EXPECT_TRUE(cache.Find(ctx, "udp", source, destination));  // another key
  EXPECT_EQ(searcher->calls, 2);
  fake_now += std::chrono::milliseconds(100);  // 250 ms after the first
  ASSERT_TRUE(cache.Find(ctx, "tcp", source, destination));
  // The hit at 150 ms did not renew the entry. Had it done so, the entry would be 100 ms old now
  // and the count would have stayed at 2.
  EXPECT_EQ(searcher->calls, 3);

  // Failures are cached too.
  searcher->fail = true;
  // A new source port makes a new key, so the success stored for port 4000 can't answer.
  const network::Socksaddr other(boost::asio::ip::make_address("127.0.0.1"), 4001);
  EXPECT_FALSE(cache.Find(ctx, "tcp", other, destination));
  EXPECT_FALSE(cache.Find(ctx, "tcp", other, destination));
  // Two failed lookups add one search, from 3 to 4.
  EXPECT_EQ(searcher->calls, 4);
}

}  // namespace
}  // namespace quorlane::route
