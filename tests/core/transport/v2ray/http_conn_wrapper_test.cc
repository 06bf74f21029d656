// The write guard of a stream served inside an HTTP/2 or HTTP/3 handler:
// once closed for writing, writes fail with the closed error and no byte
// reaches the stream, while reads go on.
#include "core/transport/v2ray/http/conn_wrapper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/core/common/network/net_test_util.h"

namespace quorlane {
namespace {

TEST(HTTP2ConnWrapperTest, ClosedForWritingStillReads) {
  nettest::IoThread io;
  boost::asio::ip::tcp::acceptor acceptor(io.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  int peer = nettest::PosixConnect(acceptor.local_endpoint().port());
  ASSERT_GE(peer, 0);
  auto [conn, fd] = nettest::AcceptOne(io, acceptor, peer);
  auto guard = std::make_shared<v2ray::http::HTTP2ConnWrapper>(conn);
  const std::string before = "before", after = "after";
  EXPECT_FALSE(io.Run([&]() { return guard->Write(std::as_bytes(std::span(before))); }));
  guard->CloseWrapper();
  EXPECT_TRUE(io.Run([&]() { return guard->Write(std::as_bytes(std::span(after))); }).Is(ErrClosed()));
  ASSERT_TRUE(nettest::WriteAll(peer, "still read"));
  std::string got(16, '\0');
  auto n = *io.Run([&]() -> network::Task<std::optional<Result<size_t>>> {
    co_return co_await guard->Read(std::as_writable_bytes(std::span(got)));
  });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(got.substr(0, *n), "still read");
  (void)guard->Close();
  std::string raw;
  EXPECT_TRUE(nettest::ReadToEnd(peer, raw));
  EXPECT_EQ(raw, before);
  ::close(peer);
}

}  // namespace
}  // namespace quorlane
