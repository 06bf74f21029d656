// The Mux.Cool server session driven frame by frame from a raw socket:
// data of a new sub-connection reaches its handler and the answer comes
// back as Keep frames of its ID; the client's End ends only its side (the
// server still answers, then ends its own); data for an unknown ID is
// answered with End; metadata longer than any real frame ends the session.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/network/tcp_conn.h"
#include "core/transport/muxcool/server.h"
#include "tests/core/common/network/net_test_util.h"

namespace quorlane::muxcool {
namespace {

std::string MuxcoolSessionBytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Reads exactly `n` bytes within two seconds; fewer on time-out or end.
std::string MuxcoolSessionRead(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) break;
    char buf[4096];
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

TEST(MuxCoolSession, FramesOfOneSession) {
  nettest::IoThread io;
  boost::asio::ip::tcp::acceptor acceptor(io.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  int fd = nettest::PosixConnect(acceptor.local_endpoint().port());
  ASSERT_GE(fd, 0);
  auto [server, client] = nettest::AcceptOne(io, acceptor, fd);
  network::TaskGroup tasks;
  std::mutex mu;
  std::vector<std::string> destinations;
  // Echoes each stream; at its end says "bye" and ends its own side.
  SubHandler handler = [&](SubRequest sub) -> network::Task<void> {
    {
      std::lock_guard lock(mu);
      destinations.push_back(sub.destination.String());
    }
    network::ConnPtr stream = sub.stream;
    std::array<std::byte, 1024> buf;
    for (;;) {
      auto n = co_await stream->Read(buf);
      if (!n) break;
      if (co_await stream->Write(std::span(buf).first(*n))) co_return;
    }
    std::string bye = "bye";
    (void)co_await stream->Write(std::as_bytes(std::span(bye)));
    (void)stream->CloseWrite();
  };
  std::promise<Error> ended;
  auto serve = [&]() -> network::Task<void> { ended.set_value(co_await Serve(server, tasks, handler)); };
  tasks.Spawn(io.executor(), serve());

  // New sub-connection 1 to 1.2.3.4:80 with "hello": echoed in a Keep frame.
  ASSERT_TRUE(nettest::WriteAll(fd, MuxcoolSessionBytes("000c 0001 01 01 01 0050 01 01020304 0005 68656c6c6f")));
  EXPECT_EQ(MuxcoolSessionRead(client, 13), MuxcoolSessionBytes("0004 0001 02 01 0005 68656c6c6f"));
  // Data for an ID nobody opened: End for it.
  ASSERT_TRUE(nettest::WriteAll(fd, MuxcoolSessionBytes("0004 0009 02 01 0001 78")));
  EXPECT_EQ(MuxcoolSessionRead(client, 6), MuxcoolSessionBytes("0004 0009 03 00"));
  // A keep-alive changes nothing; the client's End leaves the server's
  // side open for its answer, and then the server ends it.
  ASSERT_TRUE(nettest::WriteAll(fd, MuxcoolSessionBytes("0004 0000 04 01 0002 ffff 0004 0001 03 00")));
  EXPECT_EQ(MuxcoolSessionRead(client, 17), MuxcoolSessionBytes("0004 0001 02 01 0003 627965 0004 0001 03 00"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(destinations, std::vector<std::string>{"1.2.3.4:80"});
  }
  // Metadata longer than any frame ends the session and its connection.
  ASSERT_TRUE(nettest::WriteAll(fd, MuxcoolSessionBytes("0201")));
  auto future = ended.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get().Text(), "metadata too long: 513");
  EXPECT_EQ(nettest::EndOf(client), 0);
  tasks.StopAll();
  EXPECT_TRUE(tasks.Wait());
  ::close(fd);
}

// A sub-connection whose reader waits holds more than one queue of data
// back: the session stops reading until it drains, the data arrives whole
// and in order, and the other sub-connection is served afterwards.
TEST(MuxCoolSession, StalledReaderLosesNothing) {
  nettest::IoThread io;
  boost::asio::ip::tcp::acceptor acceptor(io.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  int fd = nettest::PosixConnect(acceptor.local_endpoint().port());
  ASSERT_GE(fd, 0);
  auto [server, client] = nettest::AcceptOne(io, acceptor, fd);
  network::TaskGroup tasks;
  const std::string sent = nettest::Pattern(400 * 1024, 3);
  std::promise<std::string> slow_got;
  SubHandler handler = [&](SubRequest sub) -> network::Task<void> {
    network::ConnPtr stream = sub.stream;
    std::array<std::byte, 4096> buf;
    if (sub.destination.Port() == 1) {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await wait.async_wait(boost::asio::use_awaitable);
      std::string got;
      for (;;) {
        auto n = co_await stream->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      slow_got.set_value(std::move(got));
      co_return;
    }
    auto n = co_await stream->Read(buf);
    if (n) (void)co_await stream->Write(std::span(buf).first(*n));
  };
  auto serve = [&]() -> network::Task<void> { (void)co_await Serve(server, tasks, handler); };
  tasks.Spawn(io.executor(), serve());

  std::string frames = MuxcoolSessionBytes("000c 0001 01 00 01 0001 01 7f000001");
  for (size_t at = 0; at < sent.size(); at += 16384) {
    frames += MuxcoolSessionBytes("0004 0001 02 01 4000");
    frames += sent.substr(at, 16384);
  }
  frames += MuxcoolSessionBytes("0004 0001 03 00 000c 0002 01 01 01 0002 01 7f000001 0002 6869");
  ASSERT_TRUE(nettest::WriteAll(fd, frames));
  auto future = slow_got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string got = future.get();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the stalled stream's data differs";
  // Sub-connection 1 ends (its End), then 2 answers.
  std::string want_end = MuxcoolSessionBytes("0004 0001 03 00");
  std::string want_echo = MuxcoolSessionBytes("0004 0002 02 01 0002 6869");
  std::string answers = MuxcoolSessionRead(client, want_end.size() + want_echo.size());
  EXPECT_NE(answers.find(want_echo), std::string::npos);
  (void)server->Close();
  tasks.StopAll();
  EXPECT_TRUE(tasks.Wait());
  ::close(fd);
}

}  // namespace
}  // namespace quorlane::muxcool
