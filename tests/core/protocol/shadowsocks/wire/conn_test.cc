// The client stream over a socket whose far end plays the server: chunks
// that arrived together are all delivered without waiting for more bytes
// (a read that has no room for the next one leaves it held and readable),
// a stream that has nothing to read or write holds no buffer, and a copy's
// opener turns the sealed bytes where the copy holds them, whatever pieces
// they come in.
#include "core/protocol/shadowsocks/wire/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>

#include "core/common/network/buffer.h"
#include "core/common/network/stream_transform.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/common/network/transform_pieces.h"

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

using nettest::OpenPieces;

TEST(ShadowsocksConnTest, CopyOpensChunksWhereTheyLieWhateverThePieces) {
  nettest::IoThread io;
  boost::asio::ip::tcp::acceptor acceptor{io.io(), {boost::asio::ip::make_address("127.0.0.1"), 0}};
  int server_fd = nettest::PosixConnect(acceptor.local_endpoint().port());
  network::ConnPtr socket = nettest::AcceptOne(io, acceptor, server_fd).first;
  auto method = *Method::New("aes-128-gcm", "pw");
  // The server's salt, then chunks of one byte, of a few hundred, of the
  // largest this side seals and of the largest a reader takes.
  std::string text;
  std::vector<std::byte> wire(method->SaltSize(), std::byte{5});
  AeadCipher sealer;
  sealer.Init(*method, wire, true);
  for (size_t n : {size_t{1}, size_t{300}, kSealChunkPayload, kMaxChunkPayload}) {
    std::string part(n, '\0');
    for (size_t i = 0; i < n; ++i) part[i] = static_cast<char>('a' + (text.size() + i) % 26);
    size_t at = wire.size();
    wire.resize(at + n + kChunkOverhead);
    std::memcpy(wire.data() + at + kLengthChunkSize, part.data(), n);
    SealChunkInPlace(sealer, wire.data() + at, n);
    text += part;
  }
  const std::vector<std::byte> sealed = wire;
  struct Case {
    const char* name;
    size_t room;
    size_t step;  // the second piece starts at every step-th byte
  };
  // Output as large as a copy's slots, smaller than the largest chunk, and
  // smaller than the shortest but one.
  const Case cases[] = {{"copy slots", 65536, 1}, {"room for part of a chunk", 5000, 7}, {"tiny room", 100, 61}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<size_t>> splits;
    for (size_t cut = 1; cut < sealed.size(); cut += c.step) splits.push_back({cut});
    std::vector<size_t> bytes;
    for (size_t cut = 1; cut < sealed.size(); ++cut) bytes.push_back(cut);
    splits.push_back(bytes);
    for (const auto& cuts : splits) {
      ClientConn conn(socket, method, network::Socksaddr::FromFqdn("example.test", 80));
      network::TcpConn* below = nullptr;
      network::StreamTransform* opener = conn.ReadTransform(below);
      ASSERT_NE(opener, nullptr);
      wire = sealed;
      auto got = OpenPieces(*opener, wire, cuts, c.room);
      ASSERT_TRUE(got.ok()) << "pieces " << cuts.size() << " from " << cuts[0] << ": " << got.error().Text();
      ASSERT_TRUE(*got == text) << "pieces " << cuts.size() << " from " << cuts[0] << ": bytes changed"
                                << " (" << got->size() << " of " << text.size() << ", first difference at "
                                << std::mismatch(got->begin(), got->end(), text.begin(), text.end()).first - got->begin() << ")";
    }
  }
  // A chunk that does not open stops the stream, also in pieces.
  ClientConn conn(socket, method, network::Socksaddr::FromFqdn("example.test", 80));
  network::TcpConn* below = nullptr;
  network::StreamTransform* opener = conn.ReadTransform(below);
  ASSERT_NE(opener, nullptr);
  wire = sealed;
  wire[wire.size() - 3] ^= std::byte{1};
  auto got = OpenPieces(*opener, wire, {wire.size() - 10}, 65536);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "bad payload chunk");
  io.Run([&]() -> network::Task<void> {
    (void)socket->Close();
    co_return;
  });
  ::close(server_fd);
}

}  // namespace
}  // namespace quorlane::shadowsocks
