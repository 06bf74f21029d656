// The fragmenting connection against a capture server that records what
// arrives and when: record splits add up, packet splits wait for the
// acknowledgement and the fallback delay, other writes pass untouched.
#include "core/transport/tls/fragment.h"

#include <gtest/gtest.h>

#include "core/common/network/tcp_conn.h"
#include "core/common/network/timeout.h"
#include "core/transport/tls/client.h"
#include "tests/core/common/tls/tls_test_util.h"

namespace quorlane::tlstest {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::byte>;

// One read as the capture saw it. TCP may join writes or divide them, so the number of chunks
// reflects arrival times as much as the writes behind them.
struct Chunk {
  std::string data;
  Clock::time_point at;
};

// Accepts one connection and records each read until it ends.
class Capture {
 public:
  // The thread starts in the body, after the listener and the chunk list are built, so port() can
  // be used as soon as the constructor returns.
  Capture() {
    thread_ = std::thread([this] {
      int fd = listener_.Accept();
      if (fd < 0) return;
      char buf[65536];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Five seconds without data end the recording, so a sender that never closes cannot hold
        // up the join for good.
        if (::poll(&p, 1, 5000) != 1) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        chunks_.push_back({std::string(buf, static_cast<size_t>(n)), Clock::now()});
      }
      ::close(fd);
    });
  }
  ~Capture() {
    if (thread_.joinable()) thread_.join();
  }
  Capture(const Capture&) = delete;
  uint16_t port() const { return listener_.port(); }
  // Joining first is what allows chunks_ to be read without a lock: the recording thread has ended
  // by then. A second call skips the join and returns the same chunks.
  std::vector<Chunk> Wait() {
    if (thread_.joinable()) thread_.join();
    return chunks_;
  }

 private:
  nettest::PosixListener listener_;
  std::vector<Chunk> chunks_;
  std::thread thread_;
};

// A layer that hides the socket below it from the fragmenting connection.
class Opaque final : public network::WrapperConn {
 public:
  explicit Opaque(network::ConnPtr upstream) : WrapperConn(std::move(upstream)) { layer_.reads_through = false; }
};

class Fragment : public ::testing::Test {
 protected:
  // The first flight of our TLS client for `name`, as one write.
  static std::string ClientHello(const std::string& name) {
    // A real client dials a listener that never answers, and the first read is taken as the hello.
    // The result is empty if nothing arrives within two seconds.
    nettest::IoThread io;
    nettest::PosixListener listener;
    option::OutboundTLSOptions o;
    o.enabled = true;
    o.insecure = true;
    o.server_name = name;
    auto config = tls::NewSTDClient(Context::Background(), nullptr, "", o);
    std::thread client([&] {
      auto tcp = proxytest_Dial(io, listener.port());
      // No reply will come, so this deadline ends the handshake and lets the thread finish.
      auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(300));
      io.Run([&]() -> network::Task<void> { co_await tls::ClientHandshake(ctx, tcp, **config); });
      cancel();
    });
    int fd = listener.Accept();
    std::string hello;
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) == 1) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) hello.assign(buf, static_cast<size_t>(n));
    }
    // The socket stays open until the client has given up; both locals the thread refers to, io
    // and listener, must outlive it.
    client.join();
    ::close(fd);
    return hello;
  }
  static network::ConnPtr proxytest_Dial(nettest::IoThread& io, uint16_t port) {
    return io.Run([&]() -> network::Task<network::ConnPtr> {
      auto conn = co_await network::DialTcp(Context::Background(), Loopback(port));
      co_return conn ? network::ConnPtr(*conn) : nullptr;
    });
  }
  // Writes each of `writes` through a fragmenting connection to a capture.
  std::vector<Chunk> Send(const std::vector<std::string>& writes, bool packets, bool records,
                          std::chrono::milliseconds delay, bool hide_socket = false) {
    Capture capture;
    auto tcp = proxytest_Dial(io_, capture.port());
    network::ConnPtr base = hide_socket ? std::make_shared<Opaque>(tcp) : tcp;
    auto conn = tlsfragment::NewConn(base, Context::Background(), packets, records, delay);
    io_.Run([&]() -> network::Task<void> {
      // The span only views w, which lives in the caller's vector until Run returns.
      for (const auto& w : writes) EXPECT_FALSE(co_await conn->Write(std::as_bytes(std::span(w))));
      co_await network::Sleep(std::chrono::milliseconds(50));
      (void)conn->Close();
    });
    return capture.Wait();
  }

  nettest::IoThread io_;
};

// The TLS records of a byte stream: (type, version, payload).
struct Record {
  uint8_t type;
  uint16_t version;
  std::string payload;
};
// Walks the 5-byte record headers, whose last two bytes are the big-endian payload length: 0x01
// 0x2c means 300, so the next header is 305 bytes on. A record longer than the stream gets a
// shortened payload and ends the walk, and a tail under five bytes is dropped.
std::vector<Record> Records(const std::string& stream) {
  std::vector<Record> out;
  size_t at = 0;
  while (at + 5 <= stream.size()) {
    size_t len = (static_cast<uint8_t>(stream[at + 3]) << 8) | static_cast<uint8_t>(stream[at + 4]);
    out.push_back(
        {static_cast<uint8_t>(stream[at]),
         static_cast<uint16_t>((static_cast<uint8_t>(stream[at + 1]) << 8) | static_cast<uint8_t>(stream[at + 2])),
         stream.substr(at + 5, len)});
    at += 5 + len;
  }
  return out;
}

TEST_F(Fragment, FindsTheServerName) {
  std::string hello = ClientHello("www.foo.test");
  auto name = tlsfragment::IndexTLSServerName(std::as_bytes(std::span(hello)));
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->server_name, "www.foo.test");
  EXPECT_EQ(name->length, 12);
  EXPECT_EQ(hello.substr(static_cast<size_t>(name->index), 12), "www.foo.test");

  // What the search refuses: each mutation ends it with nothing.
  auto mutated = [&](size_t at, char value) {
    std::string copy = hello;
    copy[at] = value;
    return copy;
  };
  // In the extension the name follows a type byte and a two-byte length, so the type lies three
  // bytes before it.
  size_t sni_type = static_cast<size_t>(name->index) - 3;
  // The offsets count from the record header: 0 is the record type, 5 the handshake type, and 9
  // the high byte of the client version, after 5 + 4 header bytes. The session ID length is at 43,
  // past the two version bytes and 32 random bytes; 0xff claims 255 bytes there.
  std::vector<std::pair<std::string, std::string>> refused = {
      {"Empty", ""},
      {"ShortRecord", hello.substr(0, 4)},
      {"NotHandshake", mutated(0, 23)},
      {"RecordLongerThanWrite", hello.substr(0, hello.size() - 1)},
      {"NotClientHello", mutated(5, 2)},
      {"OldVersion", mutated(9, 2)},
      {"SessionIDPastEnd", mutated(43, static_cast<char>(0xff))},
      {"NameTypeNotHost", mutated(sni_type, 1)},
      {"WithoutName", ClientHello("")},
      {"TwoRecords", hello + hello},
  };
  for (const auto& [label, bytes] : refused)
    EXPECT_FALSE(tlsfragment::IndexTLSServerName(std::as_bytes(std::span(bytes)))) << label;
}

TEST_F(Fragment, RecordSplitsAddUp) {
  std::string hello = ClientHello("foo.test");
  auto chunks = Send({hello}, false, true, std::chrono::milliseconds(1));
  std::string stream;
  // Chunk borders say nothing about record borders, so the stream is joined before it is parsed.
  for (auto& c : chunks) stream += c.data;
  auto records = Records(stream);
  ASSERT_EQ(records.size(), 2u);
  std::string joined;
  for (auto& r : records) {
    EXPECT_EQ(r.type, 22);
    EXPECT_EQ(r.version, (static_cast<uint8_t>(hello[1]) << 8) | static_cast<uint8_t>(hello[2]));
    joined += r.payload;
  }
  // The second record brings a header of its own, so the payloads are compared and not the raw
  // streams.
  EXPECT_EQ(joined, hello.substr(5));
}

TEST_F(Fragment, PacketSplitWaitsForTheAcknowledgementAndTheDelay) {
  std::string hello = ClientHello("foo.test");
  auto name = tlsfragment::IndexTLSServerName(std::as_bytes(std::span(hello)));
  auto chunks = Send({hello}, true, false, std::chrono::milliseconds(300));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].data + chunks[1].data, hello);
  // The cut may fall before the first byte of foo.test or after its first or second, which always
  // leaves the label "foo" incomplete in the first chunk.
  EXPECT_GE(chunks[0].data.size(), static_cast<size_t>(name->index));
  EXPECT_LT(chunks[0].data.size(), static_cast<size_t>(name->index + 3));
  // Arrival times: a loaded machine can take the first chunk in tens of
  // milliseconds late, which shortens the gap seen here.
  EXPECT_GE(chunks[1].at - chunks[0].at, std::chrono::milliseconds(250));
}

TEST_F(Fragment, BothSplitsWithoutASocketSleepTheDefaultDelay) {
  std::string hello = ClientHello("foo.test");
  // The delay passed is zero, yet a gap of at least 450 ms is expected, so the wait must come from
  // the connection's own default.
  auto chunks = Send({hello}, true, true, std::chrono::milliseconds(0), /*hide_socket=*/true);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_GE(chunks[1].at - chunks[0].at, std::chrono::milliseconds(450));
  // Each chunk must be one whole record, which shows that the packet border falls on the record
  // border.
  auto first = Records(chunks[0].data), second = Records(chunks[1].data);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].payload + second[0].payload, hello.substr(5));
}

TEST_F(Fragment, OnlyTheFirstWriteIsExamined) {
  std::string hello = ClientHello("foo.test");
  std::string request = "GET / HTTP/1.1\r\nHost: foo.test\r\n\r\n";
  auto chunks = Send({request, hello}, true, true, std::chrono::milliseconds(300));
  std::string stream;
  for (auto& c : chunks) stream += c.data;
  // A record split of the hello would insert another 5-byte header and break this equality. A
  // packet split alone would not show here.
  EXPECT_EQ(stream, request + hello);
}

}  // namespace
}  // namespace quorlane::tlstest
