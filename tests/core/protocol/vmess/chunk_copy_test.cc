// A copy's opening transform of a VMess stream, as the copy's third thread
// drives it: the sealed bytes come in raw pieces cut anywhere, chunks open
// from where the pieces lie into output buffers of any room, and what
// comes out is exactly the payloads up to the end chunk, after which the
// stream has ended; a chunk that does not open stops it. Half the chunks
// are sealed from a payload held elsewhere, half where they lie.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/common/network/stream_transform.h"
#include "core/protocol/vmess/server_conn.h"
#include "core/protocol/vmess/wire/chunk.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/common/network/transform_pieces.h"

namespace quorlane::vmess {
namespace {

RequestHeader TestHeader(uint8_t security, uint8_t options) {
  RequestHeader h;
  for (int i = 0; i < 16; ++i) {
    h.body_iv[i] = std::byte(i * 3 + 1);
    h.body_key[i] = std::byte(40 + i);
  }
  h.security = security;
  h.options = options;
  h.command = kCommandTcp;
  return h;
}

Request RequestOf(const RequestHeader& h) {
  Request request;
  request.header = h;
  return request;
}

// The request direction's chunks of payloads `sizes` and the end chunk,
// with bytes behind it that are not the stream's; `text` gets the payloads.
std::vector<std::byte> SealStream(const RequestHeader& h, const std::vector<size_t>& sizes, std::string& text) {
  auto sealer = ChunkSealer::New(RequestChunkParams(h, Transfer::kStream)).value();
  std::vector<std::byte> wire, room, payload;
  for (size_t i = 0; i <= sizes.size(); ++i) {
    const size_t n = i < sizes.size() ? sizes[i] : 0;
    payload.resize(n);
    for (size_t k = 0; k < n; ++k) payload[k] = std::byte('a' + (text.size() + k) % 26);
    text.append(reinterpret_cast<const char*>(payload.data()), n);
    room.assign(sealer.PayloadOffset() + n + kMaxChunkSuffix, std::byte{0});
    size_t sealed;
    if (i % 2 == 0) {
      sealed = sealer.SealFrom(payload.data(), room, n);
    } else {
      if (n > 0) std::memcpy(room.data() + sealer.PayloadOffset(), payload.data(), n);
      sealed = sealer.Seal(room, n);
    }
    wire.insert(wire.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(sealed));
  }
  wire.insert(wire.end(), 20, std::byte{0x77});
  return wire;
}

using nettest::OpenPieces;

TEST(VmessChunkCopyTest, OpensChunksWhereTheyLieWhateverThePieces) {
  nettest::IoThread io;
  boost::asio::ip::tcp::acceptor acceptor{io.io(), {boost::asio::ip::make_address("127.0.0.1"), 0}};
  int client_fd = nettest::PosixConnect(acceptor.local_endpoint().port());
  network::ConnPtr socket = nettest::AcceptOne(io, acceptor, client_fd).first;
  struct Form {
    const char* name;
    uint8_t security;
    uint8_t options;
  } forms[] = {
      {"aes-128-gcm padded", kSecurityAes128Gcm, kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding},
      {"aes-128-gcm authenticated length", kSecurityAes128Gcm,
       kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding | kOptionAuthenticatedLength},
      {"chacha20-poly1305", kSecurityChacha20Poly1305, kOptionChunkStream | kOptionChunkMasking},
      {"legacy", kSecurityLegacy, kOptionChunkStream | kOptionChunkMasking},
      {"none", kSecurityNone, kOptionChunkStream},
  };
  struct Case {
    const char* name;
    size_t room;
    size_t step;  // the second piece starts at every step-th byte
  };
  // Output as large as a copy's slots, smaller than the largest chunk, and
  // smaller than the shortest but one.
  const Case cases[] = {{"copy slots", 65536, 29}, {"room for part of a chunk", 5000, 41}, {"tiny room", 100, 97}};
  // One byte, a few hundred, the largest this side seals and the largest
  // a reader takes.
  const std::vector<size_t> sizes = {1, 300, kMaxChunkPayload, 0xFFFF - kMaxChunkSuffix - kMaxChunkPrefix};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    const RequestHeader h = TestHeader(form.security, form.options);
    std::string text;
    const std::vector<std::byte> sealed = SealStream(h, sizes, text);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::vector<size_t>> splits;
      for (size_t cut = 1; cut < sealed.size(); cut += c.step) splits.push_back({cut});
      std::vector<size_t> small;  // pieces of a few bytes all along
      for (size_t cut = 3; cut < sealed.size(); cut += 3 + cut % 5) small.push_back(cut);
      splits.push_back(small);
      for (const auto& cuts : splits) {
        auto conn = ServerConn::New(socket, RequestOf(h), {}, Transfer::kStream).value();
        network::TcpConn* below = nullptr;
        network::StreamTransform* opener = conn->ReadTransform(below);
        ASSERT_NE(opener, nullptr);
        std::vector<std::byte> wire = sealed;
        auto got = OpenPieces(*opener, wire, cuts, c.room);
        ASSERT_TRUE(got.ok()) << "pieces from " << cuts[0] << ": " << got.error().Text();
        ASSERT_TRUE(*got == text) << "pieces from " << cuts[0] << ": " << got->size() << " of " << text.size()
                                  << " bytes, first difference at "
                                  << std::mismatch(got->begin(), got->end(), text.begin(), text.end()).first -
                                         got->begin();
        ASSERT_TRUE(opener->Ended()) << "pieces from " << cuts[0];
      }
    }
    if (form.security == kSecurityNone) continue;
    // A chunk that does not open stops the stream: the payloads before it
    // come out, then the failure, also when the chunk arrives in pieces.
    for (size_t cut_back : {size_t{0}, size_t{5000}}) {
      auto conn = ServerConn::New(socket, RequestOf(h), {}, Transfer::kStream).value();
      network::TcpConn* below = nullptr;
      network::StreamTransform* opener = conn->ReadTransform(below);
      ASSERT_NE(opener, nullptr);
      std::vector<std::byte> wire = sealed;
      const size_t last = wire.size() - 20 - kMaxChunkSuffix - 200;  // inside the largest chunk
      wire[last] ^= std::byte{1};
      auto got = OpenPieces(*opener, wire, cut_back ? std::vector<size_t>{last - cut_back} : std::vector<size_t>{},
                            65536);
      EXPECT_FALSE(got.ok());
      EXPECT_FALSE(opener->Ended());
    }
  }
  ::close(client_fd);
}

}  // namespace
}  // namespace quorlane::vmess
