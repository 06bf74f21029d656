// A closed core leaves nothing running: no task of its components on the
// I/O pool and no thread of its own, also when it relayed traffic that was
// still open, held a client in the middle of its handshake and a UDP
// association, had a URL test waiting for its answer, and saved to its
// cache file in the background just before; and no task of a component
// that is still waiting on a client when the core closes: a multiplex
// session and a UDP-over-TCP flow that never sent their request, and an
// open log stream of the controller.
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/network/idle.h"
#include "core/common/network/task_group.h"
#include "core/common/network/tcp_conn.h"
#include "core/protocol/trojan/wire/codec.h"
#include "core/route/conn.h"
#include "core/transport/mux/names.h"
#include "core/transport/uot/names.h"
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


// True when the peer closes or resets `fd` within a few seconds, after
// whatever it still sends.
bool SeesClose(int fd) {
  for (int chunks = 0; chunks < 1000; ++chunks) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
  return false;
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

// A Trojan request for `host`:`port` on a new connection to the inbound at
// `inbound`; the connection, or -1.
int TrojanConnect(uint16_t inbound, const std::string& password, std::string_view host, uint16_t port) {
  int fd = nettest::PosixConnect(inbound);
  if (fd < 0) return -1;
  const auto key = trojan::Key(password);
  std::string request(reinterpret_cast<const char*>(key.data()), key.size());
  request += "\r\n\x01\x03";
  request += static_cast<char>(host.size());
  request += host;
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  request += "\r\n";
  if (!nettest::WriteAll(fd, request)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(CoreClose, EndsTheTasksOfComponentsWaitingOnClients) {
  cachefile::testing::TempDir dir;
  const uint16_t trojan_port = proxytest::FreePort();
  const uint16_t controller_port = proxytest::FreePort();
  const std::string document = CoreDocument(
      dir.path(), fmt::format(R"("external_controller":"127.0.0.1:{}")", controller_port),
      fmt::format(R"("inbounds":[{{"type":"trojan","tag":"in","listen":"127.0.0.1","listen_port":{},
                                  "users":[{{"password":"close"}}],"multiplex":{{"enabled":true}}}}],
                     "outbounds":[{{"type":"direct","tag":"direct"}}])",
                  trojan_port));
  {
    StartedCore warm;
    ASSERT_FALSE(warm.Start(document));
    ASSERT_FALSE(warm.Close());
  }
  const size_t tasks = network::TaskGroup::RunningInProcess();
  const size_t threads = ThreadCount();

  StartedCore core;
  ASSERT_FALSE(core.Start(document));
  ASSERT_TRUE(proxytest::WaitListening(trojan_port));
  ASSERT_TRUE(proxytest::WaitListening(controller_port));
  const size_t idle = network::TaskGroup::RunningInProcess();
  // Each waits for what its client never sends: the session's preface, the
  // flow's request, the next log line.
  int session = TrojanConnect(trojan_port, "close", mux::kDestinationName, mux::kDestinationPort);
  ASSERT_GE(session, 0);
  int flow = TrojanConnect(trojan_port, "close", uot::kMagicAddress, 443);
  ASSERT_GE(flow, 0);
  int logs = nettest::PosixConnect(controller_port);
  ASSERT_GE(logs, 0);
  ASSERT_TRUE(nettest::WriteAll(logs, "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  char head[12];
  ASSERT_EQ(::read(logs, head, sizeof head), static_cast<ssize_t>(sizeof head));
  EXPECT_EQ(std::string(head, sizeof head), "HTTP/1.1 200");
  // The session, the flow, the log stream and its watch are counted.
  EXPECT_GT(network::TaskGroup::RunningInProcess(), idle);

  ASSERT_FALSE(core.Close());
  EXPECT_EQ(network::TaskGroup::RunningInProcess(), tasks);
  EXPECT_TRUE(testutil::WaitUntil([&] { return ThreadCount() == threads; })) << ThreadCount() - threads << " threads left";
  for (int fd : {session, flow, logs}) {
    EXPECT_TRUE(SeesClose(fd));
    ::close(fd);
  }
}

}  // namespace
}  // namespace quorlane::experimental_testing
