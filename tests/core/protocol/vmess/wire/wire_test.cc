// The VMess wire codec against bytes computed from the public protocol
// description: SHAKE128's continued squeeze, the AEAD and legacy request
// headers, the response header and every chunk form; then the server's
// reading of requests fed in pieces, with its time window and replay
// cache on a fake clock, and chunk streams sealed and opened in place.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "core/protocol/vmess/wire/chunk.h"
#include "core/protocol/vmess/wire/header.h"
#include "core/protocol/vmess/wire/server.h"
#include "core/protocol/vmess/wire/shake128.h"

namespace quorlane::vmess {
namespace {

// Checks the codec in three ways: sealed output against fixed hex, sealers against their matching
// openers, and a request reader against requests sealed here. Fixed keys, entropy and time make
// the sealed bytes repeatable, and tests vary one field of the shared header at a time. Chunk
// sealers and openers keep state from chunk to chunk, so a pair has to handle the same chunks in
// the same order. On the server side each connection gets a new reader, while the validator behind
// it holds the users, the clock and the memory of earlier requests.
std::vector<std::byte> Hex(std::string_view hex) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
// Writes the high half of each byte first and in lower case, as the expected strings are: 0x5a
// becomes "5a".
std::string ToHex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::byte x : b) {
    s += d[static_cast<uint8_t>(x) >> 4];
    s += d[static_cast<uint8_t>(x) & 15];
  }
  return s;
}
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Serves as the client's timestamp and as the server's starting clock, so offsets from it are the
// skew between the two.
constexpr uint64_t kTime = 1700000000;
const Uuid kUser = ParseUuid("b831381d-6324-4d53-ad4f-8cda48b30811").value();

// The header of the vectors: IV 00..0f, key 10..1f, response auth 0x5a,
// chunk stream with masking, AES-128-GCM, TCP to example.com:443.
RequestHeader VectorHeader() {
  // Each call makes a fresh header, so a test can change fields without touching the vectors of
  // another.
  RequestHeader h;
  for (int i = 0; i < 16; ++i) {
    h.body_iv[i] = std::byte(i);
    h.body_key[i] = std::byte(16 + i);
  }
  h.response_auth = 0x5a;
  h.options = kOptionChunkStream | kOptionChunkMasking;
  h.security = kSecurityAes128Gcm;
  h.destination = network::Socksaddr::FromFqdn("example.com", 443);
  return h;
}
// Stands in for the random input of a request. With it fixed, sealing the same header at the same
// time gives the same bytes, including the auth ID, which the replay tests depend on.
RequestEntropy VectorEntropy() {
  RequestEntropy e;
  e.auth_rand = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  for (int i = 0; i < 8; ++i) e.nonce[i] = std::byte(0x40 + i);
  e.padding_length = 3;
  e.padding[0] = std::byte{0xaa};
  e.padding[1] = std::byte{0xbb};
  e.padding[2] = std::byte{0xcc};
  return e;
}

TEST(VmessShake, ContinuedSqueezeMatchesOneShot) {
  // A SHAKE128 block is 168 bytes, so 167, 168 and 169 end the seed just before, on and just after
  // a block boundary. 0 covers the empty seed and 400 one of several blocks.
  for (size_t seed_len : {0, 16, 167, 168, 169, 400}) {
    std::vector<std::byte> seed(seed_len);
    // The cast keeps the low eight bits: i = 37 gives 260, stored as 4.
    for (size_t i = 0; i < seed_len; ++i) seed[i] = std::byte(i * 7 + 1);
    std::vector<unsigned char> want(1000);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
    EVP_DigestUpdate(ctx, seed.data(), seed.size());
    // The reference comes out in a single call. Its 1000 bytes span five whole blocks and 160
    // bytes of a sixth.
    EVP_DigestFinalXOF(ctx, want.data(), want.size());
    EVP_MD_CTX_free(ctx);
    Shake128 shake(seed);
    // Pieces of 1 to 44 bytes fill 990 bytes, so the 45-byte step that follows is cut to the 10
    // that remain.
    std::vector<std::byte> got(want.size());
    // Pieces of 1, 2, 3, … bytes cross the 168-byte blocks at every offset.
    for (size_t at = 0, step = 1; at < got.size(); at += step, ++step)
      shake.Squeeze(std::span(got).subspan(at, std::min(step, got.size() - at)));
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size())) << "seed length " << seed_len;
  }
}

TEST(VmessKeys, CommandKeyKdfAndAlterIds) {
  // This key is derived from the user ID alone, so client and server each compute it and never
  // send it.
  EXPECT_EQ(ToHex(CmdKey(kUser)), "b50d916ac0cec067981af8e5f38a758f");
  EXPECT_EQ(ToHex(Kdf(CmdKey(kUser), {Label("AES Auth ID Encryption")})),
            "1415ba74ca8b3d041a8f583fb4116315c589ae7b6e81765b601aa166c62871f7");
  EXPECT_EQ(ToHex(AlterIds(kUser, 1)[0]), "5a07183412d5980a72ac845d5568d17d");
  // One hex digit short, 35 characters where the text form has 36.
  EXPECT_FALSE(ParseUuid("b831381d-6324-4d53-ad4f-8cda48b3081").ok());
  // The right length, but with a plus sign where the first hyphen belongs.
  EXPECT_FALSE(ParseUuid("b831381d+6324-4d53-ad4f-8cda48b30811").ok());
}

TEST(VmessHeader, RequestAndResponseVectors) {
  std::array<std::byte, kMaxRequestHeader> out;
  // The return value is the sealed length; bytes of `out` past it mean nothing and must not be
  // compared.
  size_t n = SealAeadRequest(VectorHeader(), CmdKey(kUser), kTime, VectorEntropy(), out);
  EXPECT_EQ(ToHex(std::span(out.data(), n)),
            "4774fe5cc901ea4f81f2159909767a36a000cd769767ad0000c0bd1fcd2d35d024124041424344454647f2dbd187d8bbf5b3"
            "487ecc6839c85008a425d1a36fc1aeb8a2b6677e9357be3aa4f6ac8d108509b647c8b5d4004c7101d37820f1c177f2e01d94"
            "015cc5d3daea4cc08424e3eecbb9b122365d");
  // The legacy form takes an ID as well as the command key: the ID authenticates the request and
  // may be an alter ID, while the key is always that of the main ID.
  n = SealLegacyRequest(VectorHeader(), AlterIds(kUser, 1)[0], CmdKey(kUser), kTime, VectorEntropy(), out);
  EXPECT_EQ(ToHex(std::span(out.data(), n)),
            "56e8c2bc23bffa8fcc79da1aea97bcaa18f036e9be34286ce571390b9e2b86b06695bd191c0d89bf2f3eed1acc9fc9fdf176"
            "945f2a8c440d27bfc1643534868d1c729a2017e1f30b9bd179d8");
  std::array<std::byte, kAeadResponseHeader> resp;
  ASSERT_EQ(SealResponse(VectorHeader(), true, resp), kAeadResponseHeader);
  EXPECT_EQ(ToHex(resp), "9bdfb1639712b6a6348d0087b8d1af379ecf68afb5ebda5d6e4dc9c0f1e136aaf13fa36c72e1");
  // The client reads it back whole, waits while short, and refuses another request's.
  auto read = OpenResponse(VectorHeader(), true, resp);
  // Two layers are checked: the Result for an error, then the optional for whether the header was
  // complete.
  ASSERT_TRUE(read.ok() && *read);
  EXPECT_EQ(**read, kAeadResponseHeader);
  // 30 of the 38 bytes hold the whole 18-byte sealed length but only 12 of the 20 bytes after it.
  // That is an empty optional and no error, so a caller knows to read more.
  EXPECT_FALSE(OpenResponse(VectorHeader(), true, std::span(resp).first(30)).value());
  auto other = VectorHeader();
  // The key and IV stay the same, so this byte alone tells the two requests apart.
  other.response_auth = 1;
  EXPECT_EQ(OpenResponse(other, true, resp).error().Text(), "bad response header");
  // Without AEAD the response header is 4 bytes and has no sealed length in front.
  std::array<std::byte, 4> legacy;
  ASSERT_EQ(SealResponse(VectorHeader(), false, legacy), 4u);
  EXPECT_EQ(OpenResponse(VectorHeader(), false, legacy).value(), std::optional<size_t>(4));
}

TEST(VmessHeader, SecurityNamesAndOptions) {
  // TLS matters only to the empty name and "auto", which turn from AES-128-GCM into no cipher and
  // no chunks. A cipher given by name stays, with TLS or without. "none" and "zero" share the
  // value 5 and differ only in whether the body is chunked.
  struct Case {
    std::string_view name;
    bool tls;
    uint8_t value;
    bool chunked;
  } cases[] = {
      {"", false, kSecurityAes128Gcm, true},  {"auto", false, kSecurityAes128Gcm, true},
      {"", true, kSecurityNone, false},       {"auto", true, kSecurityNone, false},
      {"aes-128-gcm", true, 3, true},         {"chacha20-poly1305", false, 4, true},
      {"aes-128-cfb", false, 1, true},        {"none", false, 5, true},
      {"zero", false, 5, false},
  };
  for (const auto& c : cases) {
    auto s = ResolveSecurity(c.name, c.tls);
    ASSERT_TRUE(s.ok()) << c.name;
    EXPECT_EQ(s->value, c.value) << c.name;
    EXPECT_EQ(s->chunk_stream, c.chunked) << c.name;
  }
  EXPECT_EQ(ResolveSecurity("aes-256-gcm", false).error().Text(), "vmess: unsupported security type: aes-256-gcm");
  // 0x1D is 0x01 chunk stream, 0x04 masking, 0x08 padding and 0x10 authenticated length added
  // together.
  EXPECT_EQ(RequestOptions({kSecurityAes128Gcm, true}, true, true), 0x1D);
  EXPECT_EQ(RequestOptions({kSecurityNone, true}, true, true), 0x05);  // no padding without a cipher
  // Without a chunk stream there is no size field to mask or pad, so the padding request is
  // dropped and no bit is left.
  EXPECT_EQ(RequestOptions({kSecurityNone, false}, true, false), 0x00);
}

// Golden chunk streams: "hello" and the end chunk under the vector header.
TEST(VmessChunk, Vectors) {
  // Options 0x05 are chunk stream and masking; 0x11 are chunk stream and authenticated length,
  // which seals the size field with a tag of its own.
  struct Case {
    const char* name;
    uint8_t security;
    uint8_t options;
    const char* hex;
  } cases[] = {
      {"aes-128-gcm masked", kSecurityAes128Gcm, 0x05,
       "985dc76e58df1d1b6686ac14fce9bcc0f768b9c8beb10f19566334ec174d7c6cd918a0ee0a87d3d8a9"},
      {"chacha20-poly1305 masked", kSecurityChacha20Poly1305, 0x05,
       "985d8aa8b3dd9185f30769fd06639baa587ae610a3c4d51956b43dee00b470c0dae2f5a20fb3d27125"},
      {"none masked", kSecurityNone, 0x05, "984d68656c6c6f1946"},
      {"aes-128-gcm authenticated length", kSecurityAes128Gcm, 0x11,
       "a81f0b658605d9d5ea01c3c19e40bfac7f0cc76e58df1d1b6686ac14fce9bcc0f768b9c8beb10f9f602caaa35456bf4573427c67"
       "ae34cac4b36334ec174d7c6cd918a0ee0a87d3d8a9"},
  };
  for (const auto& c : cases) {
    auto h = VectorHeader();
    h.security = c.security;
    h.options = c.options;
    auto sealer = ChunkSealer::New(RequestChunkParams(h, Transfer::kStream)).value();
    std::vector<std::byte> wire;
    for (std::string_view payload : {std::string_view("hello"), std::string_view()}) {
      std::array<std::byte, 128> buf{};
      // The payload goes where it will be sealed, behind room for the size field. These rows use
      // no padding. The largest chunk here needs 18 + 5 + 16 = 39 bytes, well within the 128.
      std::memcpy(buf.data() + sealer.SizeField(), payload.data(), payload.size());
      // One sealer handles both payloads, since the second chunk's nonce and size mask follow from
      // the first having been sealed.
      size_t n = sealer.Seal(buf, payload.size());
      wire.insert(wire.end(), buf.begin(), buf.begin() + n);
    }
    // Compared before opening, because the opener decrypts inside `wire` and overwrites it.
    EXPECT_EQ(ToHex(wire), c.hex) << c.name;
    // The opener reads the same bytes back to "hello" and then the end.
    auto opener = ChunkOpener::New(RequestChunkParams(h, Transfer::kStream)).value();
    std::span<std::byte> rest(wire);
    std::string got;
    bool ended = false;
    while (!rest.empty()) {
      // The size counts everything after the size field, tag included: for "hello" under a cipher
      // it is 5 + 16 = 21. OpenSize comes once per chunk, before OpenBody, so that the opener's
      // state keeps pace with the sealer's.
      auto size = opener.OpenSize(rest.first(opener.SizeField()));
      ASSERT_TRUE(size.ok()) << c.name;
      auto body = opener.OpenBody(rest.subspan(opener.SizeField(), *size));
      ASSERT_TRUE(body.ok()) << c.name;
      // An empty body marks the end of the stream, not a failed read.
      if (body->empty()) ended = true;
      got.append(reinterpret_cast<const char*>(body->data()), body->size());
      rest = rest.subspan(opener.SizeField() + *size);
    }
    EXPECT_EQ(got, "hello") << c.name;
    EXPECT_TRUE(ended) << c.name;
  }
}

// Padded and authenticated streams of every chunk form, both directions'
// keys, sealed and opened in place; a flipped byte is refused.
TEST(VmessChunk, RoundTripsAndTampering) {
  struct Case {
    uint8_t security;
    uint8_t options;
    Transfer transfer;
  } cases[] = {
      {kSecurityAes128Gcm, 0x1D, Transfer::kStream}, {kSecurityChacha20Poly1305, 0x0D, Transfer::kStream},
      {kSecurityChacha20Poly1305, 0x1D, Transfer::kPacket}, {kSecurityNone, 0x0D, Transfer::kPacket},
      {kSecurityNone, 0x01, Transfer::kStream}, {kSecurityAes128Gcm, 0x01, Transfer::kStream},
      {kSecurityLegacy, 0x01, Transfer::kStream}, {kSecurityLegacy, 0x05, Transfer::kPacket},
      // The AEAD payloads are chunks whether or not the chunk-stream bit is
      // set: there is no sealed payload without them.
      {kSecurityAes128Gcm, 0x0C, Transfer::kStream}, {kSecurityChacha20Poly1305, 0x00, Transfer::kStream},
  };
  for (const auto& c : cases) {
    auto h = VectorHeader();
    h.security = c.security;
    h.options = c.options;
    for (bool response : {false, true}) {
      // Both directions derive their keys from the same header, but through different functions,
      // so each is tried.
      auto params = response ? ResponseChunkParams(h, true, c.transfer) : RequestChunkParams(h, c.transfer);
      auto sealer = ChunkSealer::New(params).value();
      auto opener = ChunkOpener::New(params).value();
      // Room for the largest prefix, payload and suffix at once, so even a full payload with the
      // most padding fits.
      std::vector<std::byte> buf(kMaxChunkPrefix + kMaxChunkPayload + kMaxChunkSuffix);
      // Covers the smallest, a middling, the largest and the empty payload on one pair, so the
      // state also has to hold across changing sizes.
      for (size_t len : {size_t{1}, size_t{1000}, kMaxChunkPayload, size_t{0}}) {
        // The start value depends on len, so the first byte is 1 for length 1 and 0xe8 for length
        // 1000. Bytes left from the previous chunk in this reused buffer would not match.
        for (size_t i = 0; i < len; ++i) buf[sealer.PayloadOffset() + i] = std::byte(i * 31 + len);
        size_t n = sealer.Seal(buf, len);
        ASSERT_LE(n, sealer.PayloadOffset() + len + kMaxChunkSuffix);
        auto size = opener.OpenSize(std::span(buf).first(opener.SizeField()));
        ASSERT_TRUE(size.ok());
        // Size field and body together must equal what Seal returned, padding included; otherwise
        // the next chunk would be read from the wrong place.
        ASSERT_EQ(opener.SizeField() + *size, n);
        auto body = opener.OpenBody(std::span(buf).subspan(opener.SizeField(), *size));
        ASSERT_TRUE(body.ok());
        // The body is the payload alone, with tag and padding already taken off.
        ASSERT_EQ(body->size(), len);
        for (size_t i = 0; i < len; ++i) ASSERT_EQ((*body)[i], std::byte(i * 31 + len));
      }
      // With no cipher the chunk has no tag or checksum, so a changed byte could not be noticed.
      if (c.security == kSecurityNone) continue;
      buf[sealer.PayloadOffset()] = std::byte{'x'};
      (void)sealer.Seal(buf, 1);
      // Flipped after sealing. The size field is untouched, so OpenSize still succeeds and the
      // refusal has to come from OpenBody.
      buf[sealer.PayloadOffset()] ^= std::byte{1};  // the sealed payload byte
      auto size = opener.OpenSize(std::span(buf).first(opener.SizeField()));
      ASSERT_TRUE(size.ok());
      EXPECT_FALSE(opener.OpenBody(std::span(buf).subspan(opener.SizeField(), *size)).ok());
    }
  }
  auto h = VectorHeader();
  // The legacy payload has a chunk form only.
  h.security = kSecurityLegacy;
  h.options = 0;
  EXPECT_EQ(ChunkSealer::New(RequestChunkParams(h, Transfer::kStream)).error().Text(), "unsupported security: 1");
  h.security = kSecurityNone;
  h.options = 0;
  // No cipher and no chunk stream leaves the payload unframed, which Raw reports in place of an
  // error.
  EXPECT_TRUE(ChunkSealer::New(RequestChunkParams(h, Transfer::kStream)).value().Raw());
}

// A server with two users, the second with alter IDs, on a clock the test sets.
struct Server {
  uint64_t now = kTime;
  // The lambda holds a pointer to this object and reads `now` at each call, so a test moves the
  // clock by assigning to it. A Server must therefore stay where it was built.
  Validator validator{[this] { return now; }};
  Uuid other = ParseUuid("00000000-0000-4000-8000-000000000001").value();
  Server() {
    // The order matters: a request reports its user as an index into this list, so `other` is 0
    // and kUser is 1.
    UserEntry users[] = {{other, 0}, {kUser, 4}};
    validator.SetUsers(users);
  }
  // Reads `wire` on a new connection, one byte more at a time.
  Result<Request> ReadBytewise(std::span<const std::byte> wire) {
    // The reader is new for each call but the validator is shared, so a replay is caught across
    // connections.
    RequestReader reader(validator);
    // Each call passes the whole prefix so far, not just the new byte. The reader meets the same
    // auth ID many times on one connection and must not take that for a replay.
    for (size_t n = 1; n <= wire.size(); ++n) {
      QL_ASSIGN_OR_RETURN(auto request, reader.Read(wire.first(n)));
      if (request) return *request;
    }
    // Reached when all of `wire` was given and the reader still wanted more.
    return Error::New("short");
  }
};

TEST(VmessServer, ReadsBothHeaderFormsInPieces) {
  Server server;
  std::array<std::byte, kMaxRequestHeader + 5> wire;
  // 100 seconds behind the server's clock, inside the 120-second window.
  size_t n = SealAeadRequest(VectorHeader(), CmdKey(kUser), kTime - 100, VectorEntropy(), wire);
  auto request = server.ReadBytewise(std::span(wire).first(n));
  ASSERT_TRUE(request.ok()) << request.error().Text();
  EXPECT_EQ(request->user, 1u);
  EXPECT_TRUE(request->aead);
  // The header must account for every byte passed, because the payload starts right after
  // `consumed`.
  EXPECT_EQ(request->consumed, n);
  EXPECT_EQ(request->header.destination, network::Socksaddr::FromFqdn("example.com", 443));
  EXPECT_EQ(request->header.body_key, VectorHeader().body_key);
  EXPECT_EQ(request->header.options, VectorHeader().options);

  // The main ID and the last of the four alter IDs must both lead to user 1. The command key is
  // kUser's in both cases.
  for (const Uuid& id : {kUser, AlterIds(kUser, 4)[3]}) {
    auto h = VectorHeader();
    h.command = kCommandUdp;
    // An IPv6 destination exercises an address form other than the domain name used above.
    h.destination = network::Socksaddr(boost::asio::ip::make_address("2001:db8::1"), 53);
    n = SealLegacyRequest(h, id, CmdKey(kUser), kTime + 30, VectorEntropy(), wire);
    request = server.ReadBytewise(std::span(wire).first(n));
    ASSERT_TRUE(request.ok()) << request.error().Text();
    EXPECT_FALSE(request->aead);
    EXPECT_EQ(request->user, 1u);
    EXPECT_EQ(request->consumed, n);
    EXPECT_EQ(request->header.command, kCommandUdp);
    EXPECT_EQ(request->header.destination, h.destination);
  }
  // The Mux command carries no address.
  auto h = VectorHeader();
  h.command = kCommandMux;
  // Sealed with the first user's key, so the expected index is 0.
  n = SealAeadRequest(h, CmdKey(server.other), kTime, VectorEntropy(), wire);
  request = server.ReadBytewise(std::span(wire).first(n));
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->user, 0u);
  EXPECT_FALSE(request->header.destination.IsValid());
}

TEST(VmessServer, Refusals) {
  std::array<std::byte, kMaxRequestHeader> wire;
  // Turns the outcome into one string, so an accepted request and each refusal can be compared
  // alike.
  auto read = [&](Server& server, size_t n) -> std::string {
    auto r = server.ReadBytewise(std::span(wire).first(n));
    return r.ok() ? "ok" : r.error().Text();
  };
  struct Case {
    const char* name;
    int64_t skew;  // the client's clock against the server's
    uint8_t version;
    uint8_t command;
    const char* want;
  } cases[] = {
      {"in the window", -120, 1, kCommandTcp, "ok"},
      {"121 s behind", -121, 1, kCommandTcp, "bad timestamp"},
      {"121 s ahead", 121, 1, kCommandTcp, "bad timestamp"},
      {"version 2", 0, 2, kCommandTcp, "bad version: 2"},
      {"command 9", 0, 1, 9, "unknown command: 9"},
  };
  for (const auto& c : cases) {
    // A new server per row starts with an empty replay cache. The last two rows have the same skew
    // and entropy, hence the same auth ID, and the second would be refused as a replay on a shared
    // server.
    Server server;
    auto h = VectorHeader();
    h.version = c.version;
    h.command = c.command;
    // A negative skew becomes a large unsigned number and the sum wraps around, so -120 still
    // gives kTime - 120.
    size_t n = SealAeadRequest(h, CmdKey(kUser), kTime + c.skew, VectorEntropy(), wire);
    EXPECT_EQ(read(server, n), c.want) << c.name;
  }
  // From here on one server is kept, so that it remembers the requests it has seen.
  Server server;
  size_t n = SealAeadRequest(VectorHeader(), CmdKey(kUser), kTime, VectorEntropy(), wire);
  EXPECT_EQ(read(server, n), "ok");
  EXPECT_EQ(read(server, n), "replayed request");
  // Past the window the auth ID is stale, not replayed.
  server.now += 200;
  EXPECT_EQ(read(server, n), "bad timestamp");
  server.now = kTime;
  auto entropy = VectorEntropy();
  // A different random part gives a new auth ID; with the old one the replay check would answer
  // before the header is opened.
  entropy.auth_rand[0] = std::byte{9};
  n = SealAeadRequest(VectorHeader(), CmdKey(kUser), kTime, entropy, wire);
  // The auth ID fills bytes 0 to 15 and the sealed length with its tag bytes 16 to 33, so byte 30
  // lies in that tag.
  wire[30] ^= std::byte{1};  // inside the sealed length
  EXPECT_EQ(read(server, n), "bad header: open length");
  wire[30] ^= std::byte{1};
  wire[n - 1] ^= std::byte{1};
  // Another new auth ID, so the result does not depend on whether the refused request left its own
  // in the cache.
  entropy.auth_rand[0] = std::byte{10};
  n = SealAeadRequest(VectorHeader(), CmdKey(kUser), kTime, entropy, wire);
  // The last byte belongs to the tag of the sealed header. The length before it still opens, so
  // the error names the header.
  wire[n - 1] ^= std::byte{1};
  EXPECT_EQ(read(server, n), "bad header: open header");
  // Nobody's key: neither an AEAD auth ID nor a legacy one.
  n = SealAeadRequest(VectorHeader(), CmdKey(ParseUuid("11111111-2222-4333-8444-555555555555").value()), kTime,
                      VectorEntropy(), wire);
  EXPECT_EQ(read(server, n), "bad request");
  // A legacy request from a user without alter IDs, and one out of the window.
  n = SealLegacyRequest(VectorHeader(), server.other, CmdKey(server.other), kTime, VectorEntropy(), wire);
  EXPECT_EQ(read(server, n), "bad request");
  // The legacy form carries its time only inside a hash. A time outside the window matches no
  // known value and looks like an unknown user, hence "bad request" and not "bad timestamp".
  n = SealLegacyRequest(VectorHeader(), kUser, CmdKey(kUser), kTime - 125, VectorEntropy(), wire);
  EXPECT_EQ(read(server, n), "bad request");
}

}  // namespace
}  // namespace quorlane::vmess
