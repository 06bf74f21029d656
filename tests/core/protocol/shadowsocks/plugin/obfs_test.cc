// simple-obfs byte layouts as tables (the HTTP request head, the TLS
// handshake message) and both wrappers over a socket whose far end plays
// the server: record framing on write, unframing and the stored first
// response on read.
#include "core/protocol/shadowsocks/plugin/obfs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <regex>

#include "tests/core/common/network/net_test_util.h"

namespace quorlane::simple_obfs {
namespace {

TEST(SimpleObfsTest, HTTPRequestHead) {
  struct Case {
    std::string host, port;
    size_t length;
    std::string host_line;
    bool content_length;
  };
  // Port 80 is left out of the Host line and any other port is appended, even to an empty host
  // (":443"). A length of 0 drops the Content-Length line altogether.
  const Case cases[] = {
      {"example.test", "80", 10, "Host: example.test", true},
      {"example.test", "8388", 10, "Host: example.test:8388", true},
      {"", "80", 0, "Host: ", false},
      {"", "443", 1, "Host: :443", true},
  };
  // The expression fixes the order of the header lines and captures the random minor version of
  // the user agent. The key is 22 base64url characters and "==", the encoded size of 16 bytes.
  std::regex shape(
      "GET / HTTP/1\\.1\r\nHost: [^\r]*\r\nUser-Agent: curl/7\\.([0-9]+)\\.[01]\r\n(Content-Length: [0-9]+\r\n)?"
      "Connection: Upgrade\r\nSec-Websocket-Key: [A-Za-z0-9_-]{22}==\r\nUpgrade: websocket\r\n\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + c.port);
    auto head = HTTPRequestHead(c.host, c.port, c.length);
    ASSERT_TRUE(head.ok());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*head, m, shape)) << *head;
    EXPECT_LT(std::stoi(m[1]), 54);
    EXPECT_NE(head->find("\r\n" + c.host_line + "\r\n"), std::string::npos);
    EXPECT_EQ(head->find("Content-Length: " + std::to_string(c.length)) != std::string::npos, c.content_length);
  }
  // A space, a line break or a slash in the host would change the structure of the request head,
  // so each is refused with an error.
  for (const char* bad : {"a b", "a\r\nX: y", "a/b"}) EXPECT_FALSE(HTTPRequestHead(bad, "80", 1).ok()) << bad;
}

// Reads a big-endian 16-bit field; bytes 0x10 0x00 give 4096. The casts to uint8_t matter where
// char is signed, as a byte from 0x80 up would otherwise be sign-extended and spoil the sum. Both
// bytes must lie within the string.
uint16_t At16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

TEST(SimpleObfsTest, ClientHelloLayout) {
  std::array<std::byte, 60> random;
  // Each byte holds its index plus one, so a value found in the hello tells which random byte
  // landed there.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::byte>(i + 1);
  for (const std::string server : {"server.test", ""}) {
    SCOPED_TRACE(server);
    std::string data = "sealed chunk";
    auto hello = ClientHello(std::as_bytes(std::span(data)), server, 0x11223344, random);
    size_t d = data.size(), s = server.size();
    // 217 bytes are fixed; the data and the server name are added. With 12 bytes of data and
    // "server.test" (11) the hello has 240 bytes. The lengths below count what follows them: 235
    // after the 5-byte record header, 231 after the 4-byte handshake header.
    ASSERT_EQ(hello.size(), 217 + d + s);
    EXPECT_EQ(hello.substr(0, 3), std::string("\x16\x03\x01", 3));
    EXPECT_EQ(At16(hello, 3), 212 + d + s);
    EXPECT_EQ(hello[5], '\x01');
    EXPECT_EQ(At16(hello, 7), 208 + d + s);
    // The time argument fills four big-endian bytes, followed by the first 28 random bytes at 15
    // to 42. The session ID's length is at 43.
    EXPECT_EQ(hello.substr(11, 4), "\x11\x22\x33\x44");
    EXPECT_EQ(hello[15], '\x01');
    EXPECT_EQ(hello[43], '\x20');
    // 0x1d is 29, the value of random byte 28, the first one after those 28.
    EXPECT_EQ(hello[44], '\x1d');  // the session ID is the last 32 random bytes
    EXPECT_EQ(At16(hello, 76), 56);
    EXPECT_EQ(hello.substr(132, 2), std::string("\x00\xFF", 2));
    // The extensions run from 138 to the end: 79 fixed bytes plus data and name, 102 in the first
    // case.
    EXPECT_EQ(At16(hello, 136), 79 + d + s);
    // The payload travels as the body of the session ticket extension, so its length shifts each
    // later offset by d.
    EXPECT_EQ(At16(hello, 138), 0x23);
    EXPECT_EQ(At16(hello, 140), d);
    EXPECT_EQ(hello.substr(142, d), data);
    EXPECT_EQ(At16(hello, 142 + d), 0);
    // The server name extension nests three lengths: for 11 characters the extension holds 16, the
    // list 14 and the name 11. An empty name keeps the extension, with 5, 3 and 0.
    EXPECT_EQ(At16(hello, 144 + d), s + 5);
    EXPECT_EQ(At16(hello, 146 + d), s + 3);
    EXPECT_EQ(At16(hello, 149 + d), s);
    EXPECT_EQ(hello.substr(151 + d, s), server);
    EXPECT_EQ(At16(hello, 151 + d + s), 0x0b);
    EXPECT_EQ(At16(hello, 159 + d + s), 0x0a);
    EXPECT_EQ(At16(hello, 173 + d + s), 0x0d);
    // The length is passed explicitly because the literal contains zero bytes, at which a plain
    // conversion would stop. These are two empty extensions of 4 bytes each, and they end the
    // message.
    EXPECT_EQ(hello.substr(209 + d + s), std::string("\x00\x16\x00\x00\x00\x17\x00\x00", 8));
  }
}

class ObfsConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = nettest::PosixConnect(acceptor_.local_endpoint().port());
    auto [conn, server] = nettest::AcceptOne(io_, acceptor_, fd);
    socket_ = conn;
    peer_ = server;
  }
  void TearDown() override {
    // The close runs on the I/O thread, where the connection's other operations run too. conn_ is
    // null if the test never made a wrapper.
    io_.Run([&]() -> network::Task<void> {
      if (conn_) (void)conn_->Close();
      co_return;
    });
    ::close(peer_);
  }
  // Blocks until exactly n bytes have come, or returns fewer at end of stream or on an error. It
  // takes no byte beyond n, so the next call starts at the next record.
  std::string PeerRead(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      ssize_t got = ::read(peer_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Makes a single read, which may return less than the buffer holds. The coroutine fills the
  // optional on each path, so it can be dereferenced.
  Result<std::string> Read(size_t buffer) {
    return *io_.Run([&]() -> network::Task<std::optional<Result<std::string>>> {
      std::vector<std::byte> out(buffer);
      auto n = co_await conn_->Read(out);
      if (!n) co_return Result<std::string>(n.error());
      co_return Result<std::string>(std::string(reinterpret_cast<const char*>(out.data()), *n));
    });
  }
  // Run returns only with the coroutine's result, so the view of data stays valid for the whole
  // write.
  Error Write(const std::string& data) {
    return io_.Run([&]() -> network::Task<Error> { co_return co_await conn_->Write(std::as_bytes(std::span(data))); });
  }

  // Declared first and so destroyed last, after the acceptor and connections that use it.
  nettest::IoThread io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_.io(), {boost::asio::ip::make_address("127.0.0.1"), 0}};
  network::ConnPtr socket_, conn_;
  int peer_ = -1;
};

TEST_F(ObfsConnTest, TLSFramesWritesAndUnframesReads) {
  conn_ = std::make_shared<TLSObfs>(socket_, "s.test");
  ASSERT_FALSE(Write(""));  // sends nothing: the hello waits for data
  // The write returns before the peer has read anything, so the kernel's socket buffers have to
  // hold the whole output.
  ASSERT_FALSE(Write(std::string(40000, 'w')));
  // The handshake carries what the server's first read can take.
  std::string hello = PeerRead(217 + 4096 + 6);
  EXPECT_EQ(At16(hello, 140), 4096);
  // After the 4096 bytes in the hello, 35904 remain: two records of 16384, the largest TLS
  // plaintext, and one of 3136.
  for (size_t record : {16384, 16384, 3136}) {
    std::string head = PeerRead(5);
    EXPECT_EQ(head.substr(0, 3), "\x17\x03\x03");
    EXPECT_EQ(At16(head, 3), record);
    EXPECT_EQ(PeerRead(record), std::string(record, 'w'));
  }
  // The reply: 105 ignored bytes, a 20000-byte record, an empty record and
  // a short one.
  std::string reply(105, 'x');
  // 0x4e20 is 20000. This record shows only its length, because its type and version fall within
  // the ignored 105 bytes; the later records carry all 5 header bytes.
  reply += std::string("\x4e\x20", 2) + std::string(20000, 'r');
  reply += std::string("\x17\x03\x03\x00\x00", 5);
  reply += std::string("\x17\x03\x03\x00\x05", 5) + "hello";
  ASSERT_TRUE(nettest::WriteAll(peer_, reply));
  std::string got;
  // A record larger than the buffer is handed out over several reads, so the parts are collected
  // until the record is complete.
  while (got.size() < 20000) {
    auto part = Read(16384);
    ASSERT_TRUE(part.ok()) << part.error().Text();
    ASSERT_LE(part->size(), 16384u);
    got += *part;
  }
  EXPECT_EQ(got, std::string(20000, 'r'));
  // One read has to step over the empty record and return the next data, not a read of zero bytes.
  EXPECT_EQ(Read(16384).value_or("error"), "hello");
}

TEST_F(ObfsConnTest, HTTPStoresTheFirstResponse) {
  conn_ = std::make_shared<HTTPObfs>(socket_, "h.test", "8388");
  ASSERT_FALSE(Write("request body"));
  // The head's length is not fixed, so the request is taken byte by byte until the body shows.
  std::string request = PeerRead(1);
  while (request.find("request body") == std::string::npos) request += PeerRead(1);
  EXPECT_EQ(request.find("GET / HTTP/1.1\r\nHost: h.test:8388\r\n"), 0u);
  // Only the first write carries a request head; later ones pass unchanged.
  ASSERT_FALSE(Write("second"));
  EXPECT_EQ(PeerRead(6), "second");

  // The head arrives in two pieces; then 5000 bytes of data with it.
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
  ASSERT_TRUE(nettest::WriteAll(peer_, head));
  std::string data = nettest::Pattern(5000, 9);
  // The pause makes it likely that the pieces arrive in separate reads, so the wrapper has to go
  // on reading until the blank line that ends the head.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(nettest::WriteAll(peer_, "Connection: Upgrade\r\n\r\n" + data));
  std::string got;
  // Five reads of 1000 bytes must return exactly the 5000 that came with the head; a single short
  // read would make the comparison fail.
  for (int i = 0; i < 5; ++i) {
    auto part = Read(1000);
    ASSERT_TRUE(part.ok()) << part.error().Text();
    got += *part;
  }
  EXPECT_TRUE(got == data);
  // With the stored data used up, the next read has to come from the socket.
  ASSERT_TRUE(nettest::WriteAll(peer_, "later"));
  EXPECT_EQ(Read(1000).value_or("error"), "later");
}

}  // namespace
}  // namespace quorlane::simple_obfs
