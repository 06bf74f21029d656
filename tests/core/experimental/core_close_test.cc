// A closed core leaves nothing running: no task of its components on the
// I/O pool and no thread of its own, also when it relayed traffic that was
// still open and saved to its cache file in the background just before.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <fmt/format.h>
#include <unistd.h>

#include "core/common/network/task_group.h"
#include "core/route/conn.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/experimental/cachefile/cachefile_test_util.h"
#include "tests/core/experimental/socks_connect.h"
#include "tests/core/experimental/started_core.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::experimental_testing {
namespace {

size_t ThreadCount() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}


TEST(CoreClose, LeavesNoTaskAndNoThread) {
  cachefile::testing::TempDir dir;
  const uint16_t port = proxytest::FreePort();
  const std::string document =
      CoreDocument(dir.path(), R"("default_mode":"Rule")",
                   fmt::format(R"("inbounds":[{{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":{}}}],
                     "outbounds":[{{"type":"direct","tag":"direct"}}])",
                               port));
  {
    // A first core brings up what the process keeps for every core (the
    // I/O pool).
    StartedCore warm;
    ASSERT_FALSE(warm.Start(document));
    ASSERT_FALSE(warm.Close());
  }
  const size_t threads = ThreadCount();
  const size_t tasks = network::TaskGroup::RunningInProcess();

  nettest::PosixListener server;
  StartedCore core;
  ASSERT_FALSE(core.Start(document));
  ASSERT_TRUE(proxytest::WaitListening(port));
  int client = SocksConnect(port, server.addr().Port());
  ASSERT_GE(client, 0);
  int upstream = server.Accept();
  ASSERT_GE(upstream, 0);
  ASSERT_TRUE(nettest::WriteAll(client, "ping"));
  char got[4];
  ASSERT_EQ(::read(upstream, got, 4), 4);
  auto cache = core.cache();
  ASSERT_TRUE(cache);
  cache->FakeIPStoreAsync(boost::asio::ip::make_address("198.18.0.3"), "close.example", nullptr);
  cache->SaveRDRCAsync("dns", "close.example.", 1, nullptr);

  auto connections = std::static_pointer_cast<route::ConnectionManager>(
      service::FromContext<adapter::ConnectionManager>(core.core().Ctx()));
  ASSERT_TRUE(connections);
  EXPECT_EQ(connections->Relays(), 1);

  // The relay is still open when the core closes.
  ASSERT_FALSE(core.Close());
  EXPECT_EQ(connections->Relays(), 0);
  EXPECT_EQ(network::TaskGroup::RunningInProcess(), tasks);
  // The log's fan-out thread ends when the last holder of the core's
  // context lets go, which a handshake task finishing on the pool may do
  // just after Close.
  for (int i = 0; i < 200 && ThreadCount() > threads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ThreadCount(), threads);
  ::close(client);
  ::close(upstream);
}

}  // namespace
}  // namespace quorlane::experimental_testing
