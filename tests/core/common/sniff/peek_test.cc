// The sniff drivers over real loopback connections: one deadline for all
// reads, reading on while a sniffer needs more data, and what the caller's
// buffer holds afterwards.
#include "core/common/sniff/peek.h"

#include <gtest/gtest.h>

#include "core/common/sniff/errors.h"
#include "core/common/sniff/rereads.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/common/sniff/sniff_test_util.h"
#include "tests/support/wait_until.h"

namespace quorlane::sniff {
namespace {

using namespace std::chrono_literals;
using nettest::IoThread;
using snifftest::ByteVec;

// Both ends of one loopback connection. The order of the members matters: io is built first and
// destroyed last, because the acceptor and the server connection run on it.
struct Pair {
  IoThread io;
  boost::asio::ip::tcp::acceptor acceptor{io.io(), {boost::asio::ip::make_address("127.0.0.1"), 0}};
  int client = -1;
  network::ConnPtr server;
  Pair() {
    // A blocking connect works before anything accepts, because the kernel completes it against
    // the listening acceptor. The port was 0 at the bind, so the real one is asked for here.
    client = nettest::PosixConnect(acceptor.local_endpoint().port());
    server = nettest::AcceptOne(io, acceptor, client).first;
  }
  ~Pair() {
    // The server end is closed on the I/O thread, where its reads ran, and only then is the plain
    // client descriptor closed.
    io.Run([this]() -> network::Task<void> {
      (void)server->Close();
      co_return;
    });
    ::close(client);
  }
  void Send(const ByteVec& data) {
    // MSG_NOSIGNAL turns a write to a closed peer into a failed check and not a SIGPIPE that would
    // end the whole test program.
    ASSERT_EQ(::send(client, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
};

struct Outcome {
  Error error;
  std::chrono::steady_clock::duration took;
};

// Runs PeekStream on the I/O thread with the default sniffers and measures how long it took on a
// steady clock, so that tests can check the deadline as well as the error.
Outcome Peek(Pair& p, Findings& md, network::Buffer& buffer, std::chrono::nanoseconds timeout,
             std::span<const network::Buffer> held = {}) {
  Outcome out;
  auto start = std::chrono::steady_clock::now();
  p.io.Run([&]() -> network::Task<void> {
    out.error = co_await PeekStream(Context(), md, *p.server, held, buffer, timeout, kDefaultStreamSniffers);
  });
  out.took = std::chrono::steady_clock::now() - start;
  return out;
}

TEST(PeekStream, SplitClientHelloIsReadOnUntilComplete) {
  Pair p;
  const ByteVec hello = snifftest::Fixture("tls_curl");
  p.Send(ByteVec(hello.begin(), hello.begin() + 100));
  // The rest once the first part has been read and found incomplete.
  const uint64_t rereads = StreamSniffRereads();
  // The counter was read before Peek starts, so even the first reread raises it. Waiting for that,
  // and not for a fixed time, makes sure the sniffers have seen the 100 bytes alone before the
  // rest is sent.
  std::thread later([&] {
    EXPECT_TRUE(testutil::WaitUntil([&] { return StreamSniffRereads() > rereads; }));
    p.Send(ByteVec(hello.begin() + 100, hello.end()));
  });
  Findings md;
  auto buffer = network::Buffer::Get(kSniffBufferSize);
  Outcome o = Peek(p, md, buffer, 5s);
  // Joined before the first ASSERT, because a return with the thread still joinable would end the
  // program.
  later.join();
  ASSERT_FALSE(o.error) << o.error.Text();
  EXPECT_EQ(md.protocol, "tls");
  EXPECT_EQ(md.domain, "name.test");
  // Every byte read is left for the caller to replay.
  EXPECT_EQ(ByteVec(buffer.Bytes().begin(), buffer.Bytes().end()), hello);
}

TEST(PeekStream, HeldBuffersComeFirst) {
  Pair p;
  const ByteVec request = snifftest::Fixture("http_curl");
  std::vector<network::Buffer> held;
  // The first ten bytes of the request count as already read, and only the rest goes through the
  // socket. The sniffer must see both joined, yet the caller's buffer receives only what came from
  // the socket, hence size() - 10 below.
  held.push_back(network::Buffer::Copy(Bytes(request).first(10)));
  p.Send(ByteVec(request.begin() + 10, request.end()));
  Findings md;
  auto buffer = network::Buffer::Get(kSniffBufferSize);
  Outcome o = Peek(p, md, buffer, 5s, held);
  ASSERT_FALSE(o.error) << o.error.Text();
  EXPECT_EQ(md.protocol, "http");
  EXPECT_EQ(md.domain, "name.test");
  EXPECT_EQ(buffer.Len(), request.size() - 10);
}

TEST(PeekStream, ASilentClientCostsTheTimeLimit) {
  Pair p;
  Findings md;
  auto buffer = network::Buffer::Get(kSniffBufferSize);
  Outcome o = Peek(p, md, buffer, 200ms);
  EXPECT_EQ(o.error.Text(), "read payload: i/o timeout");
  // The lower bound shows that the whole limit was waited out; the upper one is wide, to allow for
  // a slow machine.
  EXPECT_GE(o.took, 200ms);
  EXPECT_LT(o.took, 5s);
  EXPECT_TRUE(buffer.IsEmpty());

  // Half a hello and then silence: the last pass's error, at the deadline.
  p.Send(snifftest::Hex("1603010010"));
  // The five bytes are a record header that promises 16 more (hex 0010). Since something was read,
  // the result is the sniffers' request for more data and not the timeout of the silent case.
  Outcome half = Peek(p, md, buffer, 200ms);
  EXPECT_TRUE(IsNeedMoreData(half.error)) << half.error.Text();
  EXPECT_GE(half.took, 200ms);
}

TEST(PeekStream, UnknownDataEndsAtOnceAndAClosedClientFailsTheRead) {
  Pair p;
  p.Send(snifftest::Bytes("\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f"));
  Findings md;
  auto buffer = network::Buffer::Get(kSniffBufferSize);
  Outcome o = Peek(p, md, buffer, 30s);
  ASSERT_TRUE(o.error);
  // No sniffer can hope for more from these bytes, so there is nothing to wait for and the call
  // ends long before its 30 seconds.
  EXPECT_FALSE(IsNeedMoreData(o.error)) << o.error.Text();
  EXPECT_EQ(o.error.Text().front(), '(');
  EXPECT_LT(o.took, 10s);
  EXPECT_TRUE(md.protocol.empty());

  // Shutting down only the write side gives the server an end of stream while the connection still
  // exists, so the error is EOF and not a timeout.
  Pair closed;
  ::shutdown(closed.client, SHUT_WR);
  auto empty = network::Buffer::Get(kSniffBufferSize);
  EXPECT_EQ(Peek(closed, md, empty, 5s).error.Text(), "read payload: EOF");
}

TEST(PeekStream, AFullBufferEndsWithTheLastError) {
  Pair p;
  // A record header that promises far more than the buffer holds.
  ByteVec data = snifftest::Concat({snifftest::Hex("1603014000 01003ffc 0303"), ByteVec(5000, std::byte{0})});
  // The header announces hex 4000, which is 16384 bytes, and 5011 bytes are sent in all. Both are
  // more than the 2048 bytes of the buffer, so it fills before the hello can be complete.
  p.Send(data);
  Findings md;
  auto buffer = network::Buffer::Get(2048);
  Outcome o = Peek(p, md, buffer, 30s);
  // With no room left, reading on is pointless: the last request for more data is returned at
  // once, not at the 30-second deadline.
  EXPECT_TRUE(IsNeedMoreData(o.error)) << o.error.Text();
  EXPECT_LT(o.took, 10s);
  EXPECT_EQ(buffer.Len(), buffer.Capacity());
}

TEST(PeekPacket, LaterSniffersRunAfterEarlierOnesRefuse) {
  Findings md;
  ByteVec stun = snifftest::Fixture("stun_turnutils");
  ASSERT_FALSE(PeekPacket(Context(), md, stun, kDefaultPacketSniffers));
  EXPECT_EQ(md.protocol, "stun");

  ByteVec response = snifftest::Fixture("dns_udp_dig");
  // Sets the top bit of the DNS flags, which turns the recorded query into a response. The
  // sniffers are expected to refuse it and to leave the findings empty.
  response[2] |= std::byte{0x80};
  Findings none;
  Error err = PeekPacket(Context(), none, response, kDefaultPacketSniffers);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrInvalidData()));
  EXPECT_EQ(err.Text().front(), '(');
  EXPECT_TRUE(none.protocol.empty());
}

}  // namespace
}  // namespace quorlane::sniff
