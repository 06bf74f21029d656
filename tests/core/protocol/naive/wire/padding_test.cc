// The naive padding on a real socket: the frames the writer puts on the
// wire (split at 65535 bytes, zero padding, plain after the eighth), what
// the reader makes of frames cut into any read sizes, the hand-over to the
// stream below once eight frames passed, and the response header's form.
#include "core/protocol/naive/wire/padding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "tests/core/common/network/net_test_util.h"

namespace quorlane::naive {
namespace {

using nettest::IoThread;
using nettest::PosixConnect;

struct Frame {
  size_t payload = 0;
  size_t padding = 0;
};

// Splits `raw` into `frames` padded frames and the plain rest; fails the
// test on padding that is not zero.
std::vector<Frame> ParseFrames(const std::string& raw, size_t frames, std::string& payloads, std::string& plain) {
  std::vector<Frame> out;
  size_t at = 0;
  while (out.size() < frames && at + 3 <= raw.size()) {
    Frame f;
    f.payload = (static_cast<uint8_t>(raw[at]) << 8) | static_cast<uint8_t>(raw[at + 1]);
    f.padding = static_cast<uint8_t>(raw[at + 2]);
    at += 3;
    EXPECT_LE(at + f.payload + f.padding, raw.size());
    payloads += raw.substr(at, f.payload);
    at += f.payload;
    EXPECT_EQ(raw.substr(at, f.padding), std::string(f.padding, '\0'));
    at += f.padding;
    out.push_back(f);
  }
  plain = raw.substr(std::min(at, raw.size()));
  return out;
}

std::string FrameBytes(const std::string& payload, size_t padding) {
  std::string out;
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size() & 0xFF);
  out += static_cast<char>(padding);
  out += payload;
  out += std::string(padding, 'p');  // a reader must skip, not check, them
  return out;
}

class PaddingTest : public ::testing::Test {
 protected:
  // A fresh padded connection and its raw peer socket.
  void Connect() {
    Disconnect();
    peer_ = PosixConnect(acceptor_.local_endpoint().port());
    ASSERT_GE(peer_, 0);
    auto [conn, fd] = nettest::AcceptOne(io_, acceptor_, peer_);
    conn_ = std::make_shared<PaddingConn>(conn);
  }
  void Disconnect() {
    if (conn_) (void)conn_->Close();
    conn_.reset();
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }
  void SetUp() override { Connect(); }
  void TearDown() override { Disconnect(); }
  // Writes each of `writes` through the padding, then closes, and returns
  // what reached the peer.
  std::string WriteAll(const std::vector<std::string>& writes) {
    Error err = io_.Run([&]() -> network::Task<Error> {
      for (const auto& w : writes)
        if (Error e = co_await conn_->Write(std::as_bytes(std::span(w)))) co_return e;
      co_return Error{};
    });
    EXPECT_FALSE(err) << err.Text();
    (void)conn_->Close();
    std::string raw;
    EXPECT_TRUE(nettest::ReadToEnd(peer_, raw));
    return raw;
  }
  // Reads through the padding with reads of `size` bytes until the end.
  Result<std::string> ReadAll(size_t size) {
    return *io_.Run([&]() -> network::Task<std::optional<Result<std::string>>> {
      std::string out;
      std::vector<std::byte> buf(size);
      for (;;) {
        auto n = co_await conn_->Read(buf);
        if (!n) {
          if (n.error().Is(ErrEOF())) co_return Result<std::string>(out);
          co_return Result<std::string>(n.error());
        }
        EXPECT_GT(*n, 0u);
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    });
  }

  IoThread io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_.io(), {boost::asio::ip::make_address("127.0.0.1"), 0}};
  int peer_ = -1;
  std::shared_ptr<PaddingConn> conn_;
};

TEST_F(PaddingTest, WritesFrameTheFirstEightPiecesThenGoPlain) {
  struct Case {
    const char* name;
    size_t small_writes;  // one-byte writes before the big one
    size_t big;
    std::vector<size_t> big_frames;  // payloads the big write is framed in
    size_t plain;                    // its bytes sent unframed
  } cases[] = {
      {"a long first write splits at 65535", 0, 100000, {65535, 34465}, 0},
      {"a write that crosses the eighth frame", 7, 70000, {65535}, 4465},
      {"writes after eight frames are plain", 8, 1000, {}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    std::vector<std::string> writes(c.small_writes, "x");
    writes.push_back(nettest::Pattern(c.big, 7));
    std::string raw = WriteAll(writes);
    std::string payloads, plain;
    auto frames = ParseFrames(raw, kPaddedFrames, payloads, plain);
    ASSERT_EQ(frames.size(), std::min<size_t>(kPaddedFrames, c.small_writes + c.big_frames.size()));
    for (size_t i = 0; i < c.big_frames.size(); ++i) EXPECT_EQ(frames[c.small_writes + i].payload, c.big_frames[i]);
    EXPECT_EQ(plain.size(), c.plain);
    EXPECT_EQ(payloads + plain, std::string(c.small_writes, 'x') + writes.back());
    EXPECT_EQ(conn_->FramesWritten(), static_cast<int>(frames.size()));
    EXPECT_EQ(conn_->Layer().writes_through.load(), frames.size() == kPaddedFrames);
  }
}

TEST_F(PaddingTest, PaddingLengthsVaryAndStayInRange) {
  std::vector<std::string> writes(kPaddedFrames, "y");
  std::string payloads, plain;
  auto frames = ParseFrames(WriteAll(writes), kPaddedFrames, payloads, plain);
  ASSERT_EQ(frames.size(), kPaddedFrames);
  std::set<size_t> seen;
  for (const auto& f : frames) seen.insert(f.padding);
  // Eight equal draws from 256 values would be a broken generator.
  EXPECT_GT(seen.size(), 1u);
}

TEST_F(PaddingTest, ReadsUnframeEightFramesInAnyReadSizeThenGoPlain) {
  // Frames of every kind: empty payload, no padding, full padding, long.
  const std::vector<std::pair<std::string, size_t>> frames = {
      {"hello", 3}, {"", 17}, {std::string(1, 'z'), 0}, {nettest::Pattern(5000, 1), 255},
      {"a", 1},     {"bc", 2}, {"", 0},                  {"last", 9},
  };
  const std::string tail = nettest::Pattern(70000, 2);
  std::string wire, expect;
  for (const auto& [payload, padding] : frames) {
    wire += FrameBytes(payload, padding);
    expect += payload;
  }
  expect += tail;
  wire += tail;
  for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{4096}}) {
    SCOPED_TRACE("reads of " + std::to_string(size));
    Connect();
    ASSERT_TRUE(nettest::WriteAll(peer_, wire));
    ::shutdown(peer_, SHUT_WR);
    auto got = ReadAll(size);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, expect);
    EXPECT_EQ(conn_->FramesRead(), kPaddedFrames);
    EXPECT_TRUE(conn_->Layer().reads_through.load());
  }
}

// Copies may read the stream below only once the eighth frame's payload
// and padding are taken: earlier, they would hand padding over as data.
TEST_F(PaddingTest, ReadsGoThroughOnlyAfterTheLastPaddingIsSkipped) {
  std::string wire;
  for (int i = 0; i < kPaddedFrames; ++i) wire += FrameBytes("ab", 200);
  ASSERT_TRUE(nettest::WriteAll(peer_, wire + "plain"));
  std::string got;
  for (int i = 0; i < kPaddedFrames; ++i) {
    bool ok = io_.Run([&]() -> network::Task<bool> {
      std::byte buf[2];
      auto r = co_await conn_->Read(buf);
      if (r) got.append(reinterpret_cast<const char*>(buf), *r);
      co_return r.ok();
    });
    ASSERT_TRUE(ok);
    EXPECT_FALSE(conn_->Layer().reads_through.load()) << "after frame " << i + 1;
  }
  ::shutdown(peer_, SHUT_WR);
  auto rest = ReadAll(64);
  ASSERT_TRUE(rest.ok());
  std::string payloads;
  for (int i = 0; i < kPaddedFrames; ++i) payloads += "ab";
  EXPECT_EQ(got, payloads);
  EXPECT_EQ(*rest, "plain");
  EXPECT_TRUE(conn_->Layer().reads_through.load());
}

TEST_F(PaddingTest, AStreamCutInsideAFrameIsAnError) {
  struct Case {
    const char* name;
    std::string wire;
    bool clean_end;
  } cases[] = {
      {"end between frames", FrameBytes("ok", 1), true},
      {"end inside a header", FrameBytes("ok", 1) + std::string("\x00", 1), false},
      {"end inside padding", FrameBytes("ok", 9).substr(0, 8), false},
      {"end inside a payload", FrameBytes("okay", 0).substr(0, 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    ASSERT_TRUE(nettest::WriteAll(peer_, c.wire));
    ::shutdown(peer_, SHUT_WR);
    auto got = ReadAll(4096);
    EXPECT_EQ(got.ok(), c.clean_end) << (got.ok() ? *got : got.error().Text());
  }
}

TEST(PaddingHeaderTest, ValueHasItsForm) {
  struct Case {
    uint64_t groups;
    unsigned extra;
    std::string want;
  } cases[] = {
      {0, 0, std::string(16, '!') + std::string(14, '~')},
      {0xFEDCBA9876543210ull, 31, std::string("!#$()+<>?@[]^`{}") + std::string(45, '~')},
      {0x000000000000000Full, 5, "}" + std::string(15, '!') + std::string(19, '~')},
  };
  for (const auto& c : cases) EXPECT_EQ(PaddingHeaderFrom(c.groups, c.extra), c.want);
  const std::string symbols = "!#$()+<>?@[]^`{}";
  std::set<size_t> lengths;
  for (int i = 0; i < 500; ++i) {
    std::string v = GeneratePaddingHeader();
    ASSERT_GE(v.size(), 30u);
    ASSERT_LE(v.size(), 61u);
    lengths.insert(v.size());
    for (size_t j = 0; j < 16; ++j) ASSERT_NE(symbols.find(v[j]), std::string::npos) << v;
    EXPECT_EQ(v.substr(16), std::string(v.size() - 16, '~'));
  }
  EXPECT_GT(lengths.size(), 10u);
}

}  // namespace
}  // namespace quorlane::naive
