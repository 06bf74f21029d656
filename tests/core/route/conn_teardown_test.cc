// A relay's event loop may be stopped and destroyed while its copies still
// wait on their sockets (a core shutting down with connections open). The
// pending copies must then be dropped without running, and everything
// they held let go.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "core/route/conn.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/route/copy_modes.h"
#include "tests/support/spawn_relay.h"

namespace quorlane::route {
namespace {

namespace asio = boost::asio;
using namespace nettest;

TEST(RelayTeardown, EventLoopDestroyedUnderPendingCopies) {
  for (CopyMode mode : AllCopyModes()) {
    SCOPED_TRACE(CopyModeName(mode));
    PosixListener server;
    const int fds_before = CountFds();
    const int64_t sockets_before = network::OpenSockets();
    std::vector<int> clients, servers;
    int logged = 0;
    {
      auto io = std::make_unique<asio::io_context>();
      auto guard = asio::make_work_guard(*io);
      std::thread thread([&] { io->run(); });
      auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(
          *io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      ConnectionManagerOptions options;
      options.copy = CopyOptionsFor(mode);
      // Counts lines, so a copy that ran after the loop was gone shows.
      options.log = [&](LogLevel, const Context&, const std::string&) { ++logged; };
      auto manager = std::make_shared<ConnectionManager>(options);
      auto outbound = std::make_shared<LoopbackOutbound>();
      outbound->wrap = [&](network::ConnPtr conn) { return manager->TrackConn(conn); };
      adapter::InboundContext md;
      md.EditIdentity().network = constant::Network::kTCP;
      md.destination = server.addr();
      for (int i = 0; i < 4; ++i) {
        int client = PosixConnect(acceptor->local_endpoint().port());
        ASSERT_GE(client, 0);
        asio::co_spawn(
            *io,
            [&]() -> network::Task<void> {
              auto socket = co_await acceptor->async_accept(asio::use_awaitable);
              testutil::SpawnRelay(co_await asio::this_coro::executor,
                                   manager->NewConnection(Context::Background(), outbound,
                                                          network::TcpConn::Make(std::move(socket)), md));
            },
            asio::use_future)
            .get();
        int accepted = server.Accept();
        ASSERT_GE(accepted, 0);
        clients.push_back(client);
        servers.push_back(accepted);
      }
      // Copies wait to read, one to write (the server does not read), and
      // one relay was just closed from this thread.
      ASSERT_TRUE(WriteAll(clients[0], "x"));
      std::string bulk = Pattern(8 << 20, 3);
      std::thread writer([&] { WriteAll(clients[1], bulk); });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      manager->CloseAll();
      guard.reset();
      io->stop();
      thread.join();
      const int logged_at_stop = logged;
      acceptor.reset();
      manager.reset();
      io.reset();
      EXPECT_EQ(logged, logged_at_stop);
      for (int fd : clients) ::shutdown(fd, SHUT_RDWR);
      writer.join();
    }
    for (int fd : clients) ::close(fd);
    for (int fd : servers) ::close(fd);
    clients.clear();
    servers.clear();
    EXPECT_EQ(network::OpenSockets(), sockets_before);
    EXPECT_EQ(network::PipesInUse(), 0);
    network::TrimPipePool();
    EXPECT_EQ(CountFds(), fds_before);
  }
}

}  // namespace
}  // namespace quorlane::route
