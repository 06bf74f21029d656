// The framing of version 3 after the switch: every frame's tag is checked
// against the running HMAC before its bytes are returned, so a changed,
// reordered or replayed frame ends the stream with bad_record_mac; the
// handshake server's leftovers are dropped only before the first frame of
// the peer's own stream; an alert ends it cleanly.
#include <gtest/gtest.h>

#include "core/common/network/buffered_conn.h"
#include "core/protocol/shadowtls/wire/v3_conn.h"
#include "tests/core/common/mux/mux_test_util.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane {
namespace {

using namespace shadowtls;

constexpr char kV3Password[] = "hunter2";
const ServerRandom kV3Random = [] {
  ServerRandom r;
  for (size_t i = 0; i < r.size(); ++i) r[i] = std::byte(i * 7);
  return r;
}();

std::vector<std::byte> V3TestBytes(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

// A frame of the peer's stream, tagged as its HMAC runs.
std::vector<std::byte> StreamFrame(StreamHmac& hmac, std::string_view data) {
  auto payload = V3TestBytes(data);
  hmac.Update(payload);
  V3Tag tag = hmac.Tag();
  hmac.Update(tag);
  std::vector<std::byte> out = {std::byte{23}, std::byte{3}, std::byte{3}, std::byte((4 + payload.size()) >> 8),
                                std::byte(4 + payload.size())};
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A record the handshake server sent late, tagged by the masked handshake.
std::vector<std::byte> LeftoverFrame(StreamHmac& masked, std::string_view data) {
  auto payload = V3TestBytes(data);
  masked.Update(payload);
  V3Tag tag = masked.Tag();
  std::vector<std::byte> out = {std::byte{23}, std::byte{3}, std::byte{3}, std::byte((4 + payload.size()) >> 8),
                                std::byte(4 + payload.size())};
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(ShadowTLSV3Conn, FramesAreCheckedWhole) {
  using Frames = std::vector<std::vector<std::byte>>;
  struct Case {
    const char* name;
    std::function<Frames()> frames;
    std::string read;  // what the reader gets before the stream ends
    bool bad_mac;      // it ends with bad_record_mac (else a clean end)
  };
  const std::vector<std::byte> close_alert = {std::byte{21}, std::byte{3}, std::byte{3}, std::byte{0},
                                              std::byte{2},  std::byte{1}, std::byte{0}};
  std::vector<Case> cases = {
      {"frames in order",
       [&] {
         auto h = V3Hmac(kV3Password, kV3Random, "S");
         return Frames{StreamFrame(h, "hello "), StreamFrame(h, "world"), close_alert};
       },
       "hello world", false},
      {"a changed byte",
       [&] {
         auto h = V3Hmac(kV3Password, kV3Random, "S");
         Frames f{StreamFrame(h, "hello "), StreamFrame(h, "world")};
         f[1].back() ^= std::byte{1};
         return f;
       },
       "hello ", true},
      {"frames swapped",
       [&] {
         auto h = V3Hmac(kV3Password, kV3Random, "S");
         auto first = StreamFrame(h, "hello ");
         return Frames{StreamFrame(h, "world"), first};
       },
       "", true},
      {"a frame replayed",
       [&] {
         auto h = V3Hmac(kV3Password, kV3Random, "S");
         auto first = StreamFrame(h, "hello ");
         return Frames{first, first};
       },
       "hello ", true},
      {"the other direction's frames",
       [&] {
         auto h = V3Hmac(kV3Password, kV3Random, "C");
         return Frames{StreamFrame(h, "hello ")};
       },
       "", true},
      {"leftovers before the stream are dropped",
       [&] {
         auto masked = V3Hmac(kV3Password, kV3Random, "");
         auto h = V3Hmac(kV3Password, kV3Random, "S");
         return Frames{LeftoverFrame(masked, "ticket 1"), LeftoverFrame(masked, "ticket 2"), StreamFrame(h, "data"),
                       close_alert};
       },
       "data", false},
      {"a leftover after the stream has begun",
       [&] {
         auto masked = V3Hmac(kV3Password, kV3Random, "");
         auto h = V3Hmac(kV3Password, kV3Random, "S");
         return Frames{StreamFrame(h, "data"), LeftoverFrame(masked, "ticket")};
       },
       "data", true},
  };
  nettest::IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [accepted, dialed] = muxtest::ConnPair(io);
    struct Outcome {
      std::string read;
      Error end;
      std::string answer;  // what the reader wrote back
    };
    auto got = proxytest::RunResult(io, [&, accepted = accepted, dialed = dialed]() -> network::Task<Result<Outcome>> {
      for (const auto& f : c.frames())
        if (Error e = co_await dialed->Write(f)) co_return e;
      // The stream ends after the frames, so a reader that let a bad frame
      // through still stops.
      (void)dialed->CloseWrite();
      V3Conn conn(std::make_shared<network::BufferedConn>(accepted, kRecordBufferSize), 0,
                  V3Hmac(kV3Password, kV3Random, "S"), V3Hmac(kV3Password, kV3Random, "C"),
                  V3Hmac(kV3Password, kV3Random, ""));
      Outcome out;
      std::array<std::byte, 64> buf;
      for (;;) {
        auto n = co_await conn.Read(buf);
        if (!n) {
          out.end = n.error();
          break;
        }
        out.read.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)conn.Close();
      for (;;) {
        auto n = co_await dialed->Read(buf);
        if (!n) break;
        out.answer.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)dialed->Close();
      co_return out;
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->read, c.read);
    if (c.bad_mac) {
      EXPECT_TRUE(got->end.Is(ErrBadRecordMac())) << got->end.Text();
      EXPECT_EQ(got->answer, std::string("\x15\x03\x03\x00\x02\x02\x14", 7));
    } else {
      EXPECT_TRUE(got->end.Is(ErrEOF())) << got->end.Text();
      EXPECT_EQ(got->answer, "");
    }
  }
}

}  // namespace
}  // namespace quorlane
