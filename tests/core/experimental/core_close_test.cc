// A closed core leaves nothing running: no task of its components on the
// I/O pool and no thread of its own, also when it relayed traffic that was
// still open, held a client in the middle of its handshake and a UDP
// association, had a URL test waiting for its answer, and saved to its
// cache file in the background just before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/network/idle.h"
#include "core/common/network/task_group.h"
#include "core/common/network/tcp_conn.h"
#include "core/route/conn.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/experimental/cachefile/cachefile_test_util.h"
#include "tests/core/experimental/socks_connect.h"
#include "tests/core/experimental/started_core.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/support/wait_until.h"

namespace quorlane::experimental_testing {
namespace {

size_t ThreadCount() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}


// True when the peer closes or resets `fd` within a few seconds.
bool SeesClose(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char byte;
  const ssize_t n = ::read(fd, &byte, 1);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(CoreClose, LeavesNoTaskAndNoThread) {
  cachefile::testing::TempDir dir;
  const uint16_t port = proxytest::FreePort();
  // The URL test's server takes the connection and never answers.
  nettest::PosixListener mute;
  const std::string document = CoreDocument(
      dir.path(), R"("default_mode":"Rule")",
      fmt::format(R"("inbounds":[{{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":{}}}],
                     "outbounds":[{{"type":"direct","tag":"direct"}},
                       {{"type":"urltest","tag":"auto","outbounds":["direct"],"url":"http://127.0.0.1:{}/"}}])",
                  port, mute.addr().Port()));
  {
    // A first core brings up what the process keeps for every core (the
    // I/O pool).
    StartedCore warm;
    ASSERT_FALSE(warm.Start(document));
    ASSERT_FALSE(warm.Close());
  }
  const size_t threads = ThreadCount();
  const size_t tasks = network::TaskGroup::RunningInProcess();
  const int64_t sockets = network::OpenSockets();
  const int64_t idle_timers = network::LiveIdleTimers();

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
  // A client that never finishes its greeting: only Close ends its
  // handshake (the handshake time-out is far away).
  int silent = nettest::PosixConnect(port);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(nettest::WriteAll(silent, std::string("\x05", 1)));
  // A UDP association whose control connection stays open.
  int associate = nettest::PosixConnect(port);
  ASSERT_GE(associate, 0);
  char reply[10];
  ASSERT_TRUE(nettest::WriteAll(associate, std::string("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13)));
  ASSERT_EQ(::read(associate, reply, 2), 2);
  ASSERT_EQ(::read(associate, reply, 10), 10);
  ASSERT_EQ(reply[1], 0);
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
  EXPECT_EQ(network::LiveIdleTimers(), idle_timers);
  // The last holder of a closed socket may be a handler that the pool runs
  // just after Close; the log's fan-out thread ends with the last holder
  // of the core's context.
  EXPECT_TRUE(testutil::WaitUntil([&] { return network::OpenSockets() == sockets; }))
      << network::OpenSockets() - sockets << " sockets left open";
  EXPECT_TRUE(testutil::WaitUntil([&] { return ThreadCount() == threads; })) << ThreadCount() - threads << " threads left";
  // The clients see their connections end.
  for (int fd : {silent, associate}) {
    EXPECT_TRUE(SeesClose(fd));
    ::close(fd);
  }
  ::close(client);
  ::close(upstream);
}

}  // namespace
}  // namespace quorlane::experimental_testing
