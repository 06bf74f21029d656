// The client stream over a socket whose far end plays the server: chunks
// that arrived together are all delivered without waiting for more bytes
// (a read that has no room for the next one leaves it held and readable),
// and a stream that has nothing to read or write holds no buffer.
#include "core/transport/shadowsocks/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/use_future.hpp>
#include <chrono>

#include "core/common/network/buffer.h"
#include "tests/core/common/network/net_test_util.h"

namespace quorlane::shadowsocks {
namespace {

using namespace std::chrono_literals;

TEST(ShadowsocksConnTest, HeldChunksCountAsReadable) {
  nettest::IoThread io;
  boost::asio::ip::tcp::acceptor acceptor{io.io(), {boost::asio::ip::make_address("127.0.0.1"), 0}};
  int server_fd = nettest::PosixConnect(acceptor.local_endpoint().port());
  network::ConnPtr socket = nettest::AcceptOne(io, acceptor, server_fd).first;
  auto method = *Method::New("aes-128-gcm", "pw");
  auto conn = std::make_shared<ClientConn>(socket, method, network::Socksaddr::FromFqdn("example.test", 80));

  // The server's salt and two chunks in one segment.
  std::string first = "first", second = "second";
  std::vector<std::byte> wire(method->SaltSize(), std::byte{3});
  AeadCipher sealer;
  sealer.Init(*method, wire, true);
  for (const std::string* text : {&first, &second}) {
    size_t at = wire.size();
    wire.resize(at + SealedSize(text->size()));
    SealChunks(sealer, std::as_bytes(std::span(*text)), wire.data() + at);
  }
  ASSERT_EQ(::send(server_fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));

  // The first read has room for the first chunk only: the second stays held.
  size_t room = first.size();
  auto read = [&]() -> network::Task<std::string> {
    char buf[64];
    auto n = co_await conn->Read(std::as_writable_bytes(std::span(buf, room)));
    co_return n ? std::string(buf, *n) : "error: " + n.error().Text();
  };
  EXPECT_EQ(io.Run(read), "first");
  room = sizeof "second" - 1;
  auto readable = boost::asio::co_spawn(io.io(), conn->WaitReadable(), boost::asio::use_future);
  bool ready = readable.wait_for(2s) == std::future_status::ready;
  EXPECT_TRUE(ready) << "waited on the socket although a chunk was held";
  io.Run([&]() -> network::Task<void> {
    if (!ready) (void)conn->Close();
    co_return;
  });
  readable.wait();
  if (ready) {
    EXPECT_EQ(io.Run(read), "second");
  }
  io.Run([&]() -> network::Task<void> {
    (void)conn->Close();
    co_return;
  });
  ::close(server_fd);
}

// Idle relayed streams are what the idle-memory figure counts: the read
// and write buffers go back to the pool between uses.
TEST(ShadowsocksConnTest, AnIdleStreamHoldsNoBuffers) {
  nettest::IoThread io;
  boost::asio::ip::tcp::acceptor acceptor{io.io(), {boost::asio::ip::make_address("127.0.0.1"), 0}};
  int server_fd = nettest::PosixConnect(acceptor.local_endpoint().port());
  network::ConnPtr socket = nettest::AcceptOne(io, acceptor, server_fd).first;
  auto method = *Method::New("aes-128-gcm", "pw");
  auto conn = std::make_shared<ClientConn>(socket, method, network::Socksaddr::FromFqdn("example.test", 80));
  const int64_t before = network::BuffersInUse();

  std::string hello = "hello";
  EXPECT_EQ(io.Run([&]() -> network::Task<std::string> {
    Error err = co_await conn->Write(std::as_bytes(std::span(hello)));
    co_return err ? err.Text() : "";
  }),
            "");
  EXPECT_EQ(network::BuffersInUse(), before) << "the write buffer stayed with the stream";
  std::vector<std::byte> wire(method->SaltSize(), std::byte{3});
  AeadCipher sealer;
  sealer.Init(*method, wire, true);
  std::string reply = "reply";
  wire.resize(wire.size() + SealedSize(reply.size()));
  SealChunks(sealer, std::as_bytes(std::span(reply)), wire.data() + method->SaltSize());
  ASSERT_EQ(::send(server_fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  EXPECT_EQ(io.Run([&]() -> network::Task<std::string> {
    char buf[64];
    auto n = co_await conn->Read(std::as_writable_bytes(std::span(buf)));
    co_return n ? std::string(buf, *n) : "error: " + n.error().Text();
  }),
            "reply");
  EXPECT_EQ(network::BuffersInUse(), before) << "the read-ahead stayed with the stream";
  io.Run([&]() -> network::Task<void> {
    (void)conn->Close();  // end of the test: nothing is left to report to
    co_return;
  });
  ::close(server_fd);
}

}  // namespace
}  // namespace quorlane::shadowsocks
