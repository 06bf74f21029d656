// The QUIC sniffer and its crypto: the published Initial vectors of QUIC
// versions 1 and 2, a live Initial of Debian's ngtcp2 client, hellos spread
// over two datagrams, the client rules and every header fault.
#include <gtest/gtest.h>

#include "core/common/sniff/errors.h"
#include "core/common/sniff/internal/qtls/qtls.h"
#include "core/common/sniff/sniffer.h"
#include "tests/core/common/sniff/sniff_test_util.h"

namespace quorlane::sniff {
namespace {

using snifftest::ByteVec;
using snifftest::Concat;
using snifftest::Hex;

// Lower-case digits, high half first, so that the result compares directly with the hex literals
// in the tests.
std::string ToHex(Bytes b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::byte x : b) {
    out += digits[static_cast<uint8_t>(x) >> 4];
    out += digits[static_cast<uint8_t>(x) & 15];
  }
  return out;
}

// What differs between QUIC versions when an Initial packet is built: the version number, the salt
// of the first secret, the start of three labels and the two-bit packet type.
struct VersionKeys {
  uint32_t number;
  const char* salt;
  const char* prefix;  // of the key, IV and header-protection labels
  uint8_t initial_type;
};
const VersionKeys kV1{0x00000001, "38762cf7f55934b34d179ae6a4c80cadccbb7f0a", "quic", 0};
const VersionKeys kV2{0x6b3343cf, "0dede3def700a6db819381be6e269dcbf9bd2ed9", "quicv2", 1};
const VersionKeys kDraft29{0xff00001d, "afbfec289993d24c9e9786f19c6111e04390a899", "quic", 0};

// The sizes given here decide how much is derived, since each expansion fills the buffer it is
// handed: 16 bytes of AES-128 key, 12 of IV and 16 of header-protection key.
struct ClientKeys {
  ByteVec key = ByteVec(16), iv = ByteVec(12), hp = ByteVec(16);
};

// Follows the key schedule for the client's side: the version's salt and the destination id give
// an initial secret, that gives the client secret, and three labels expand it into the key, IV and
// header-protection key. Nothing secret goes in, so a sniffer can derive the same keys from the
// packet alone.
ClientKeys Derive(const VersionKeys& v, const ByteVec& dcid) {
  auto initial = qtls::HKDFExtract(Hex(v.salt), dcid);
  std::array<std::byte, 32> secret;
  // This label is the same for the versions here; only the three labels below take the version's
  // prefix.
  qtls::HKDFExpandLabel(initial, {}, "client in", secret);
  ClientKeys k;
  qtls::HKDFExpandLabel(secret, {}, std::string(v.prefix) + " key", k.key);
  qtls::HKDFExpandLabel(secret, {}, std::string(v.prefix) + " iv", k.iv);
  qtls::HKDFExpandLabel(secret, {}, std::string(v.prefix) + " hp", k.hp);
  return k;
}

// What a client does: a long header, the payload sealed under the Initial
// keys, then header protection.
ByteVec SealInitial(const VersionKeys& v, const ByteVec& dcid, const ByteVec& payload, uint32_t pn = 2,
                    const ByteVec& scid = {}) {
  // Hex c3 sets the long-header bit, the fixed bit and a packet number length of 3 + 1 bytes. The
  // type goes into the two bits above the low half, so type 1 gives d3. The shift binds tighter
  // than the |.
  ByteVec packet = {std::byte(0xc3 | v.initial_type << 4)};
  for (int shift : {24, 16, 8, 0}) packet.push_back(std::byte(v.number >> shift & 0xff));
  packet.push_back(std::byte(dcid.size()));
  packet.insert(packet.end(), dcid.begin(), dcid.end());
  packet.push_back(std::byte(scid.size()));
  packet.insert(packet.end(), scid.begin(), scid.end());
  packet.push_back(std::byte{0});  // no token
  // The top bits 01 mark a two-byte varint. The length covers the 4-byte packet number, the
  // payload and the 16-byte tag: a payload of 1162 gives 1182, hex 049e, written as 449e. The sum
  // has to stay below hex 4000.
  snifftest::Put16(packet, 0x4000 | (4 + payload.size() + 16));
  size_t pn_at = packet.size();
  for (int shift : {24, 16, 8, 0}) packet.push_back(std::byte(pn >> shift & 0xff));
  ClientKeys k = Derive(v, dcid);
  // The packet number as a 64-bit big-endian integer: the first four bytes stay zero and the last
  // four are copied from the header.
  ByteVec nonce(8);
  for (int i = 0; i < 4; ++i) nonce[4 + i] = packet[pn_at + i];
  ByteVec sealed(payload.size() + 16);
  // The header built so far is the associated data, so sealing must come before header protection
  // changes those bytes. The receiver removes the protection first and authenticates the same
  // plain header.
  qtls::AEADAESGCMTLS13(k.key, k.iv).Seal(sealed, nonce, payload, packet);
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  // The sample starts four bytes after the start of the packet number, which with a 4-byte number
  // is the first byte of the ciphertext. The tag alone supplies 16 bytes, so even an empty payload
  // leaves enough to sample.
  auto mask = qtls::AESEncryptBlock(k.hp, Bytes(packet).subspan(pn_at + 4, 16));
  // In a long header only the low four bits of the first byte are masked. The packet type stays
  // readable, and the fault test below can edit it after sealing.
  packet[0] ^= mask[0] & std::byte{0x0f};
  for (int i = 0; i < 4; ++i) packet[pn_at + i] ^= mask[1 + i];
  return packet;
}

// Builds one CRYPTO frame: type 06, the offset, the length and the data. The offset takes four
// bytes, so 300 becomes 80 00 01 2c, and must stay below 2^30; the length takes two and must stay
// below hex 4000.
ByteVec Crypto(uint64_t offset, const ByteVec& data) {
  ByteVec f = {std::byte{0x06}};
  snifftest::Put16(f, 0x8000 | offset >> 16);  // a 4-byte varint
  snifftest::Put16(f, offset & 0xffff);
  snifftest::Put16(f, 0x4000 | data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}
// A zero byte is a whole PADDING frame, so this stands for n frames in a row.
ByteVec Padding(size_t n) { return ByteVec(n, std::byte{0}); }

// The ClientHello of the published Initial vectors, in its CRYPTO frame.
const ByteVec kRFCCryptoFrame =
    Hex("060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
        "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
        "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
        "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
        "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
        "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
        "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
        "75300901100f088394c8f03e51570806048000ffff");
const ByteVec kRFCDCID = Hex("8394c8f03e515708");

TEST(QUICCrypto, PublishedInitialKeysAndIntegers) {
  struct Case {
    const VersionKeys* version;
    const char *key, *iv, *hp;
  };
  const Case cases[] = {
      {&kV1, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
      {&kV2, "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f", "45b95e15235d6f45a6b19cbcb0294ba9"},
  };
  for (const Case& c : cases) {
    ClientKeys k = Derive(*c.version, kRFCDCID);
    EXPECT_EQ(ToHex(k.key), c.key);
    EXPECT_EQ(ToHex(k.iv), c.iv);
    EXPECT_EQ(ToHex(k.hp), c.hp);
  }
  struct Varint {
    const char* hex;
    uint64_t value;
    size_t length;
  };
  // The top two bits give the length and the rest the value: 7bbd drops its 01 and leaves 3bbd,
  // which is 15293. The last row writes 37 in two bytes where one would do, and that must be read
  // as well.
  for (const Varint& v : {Varint{"c2197c5eff14e88c", 151288809941952652u, 8}, Varint{"9d7f3e7d", 494878333, 4},
                          Varint{"7bbd", 15293, 2}, Varint{"25", 37, 1}, Varint{"4025", 37, 2}}) {
    ByteVec b = Hex(v.hex);
    // An extra byte after the integer. Exactly one byte must remain afterwards, which shows that
    // the reader moved on by the integer's own length.
    b.push_back(std::byte{0xaa});
    Bytes in = b;
    uint64_t out = 0;
    ASSERT_TRUE(qtls::ReadUvarint(in, out));
    EXPECT_EQ(out, v.value);
    EXPECT_EQ(in.size(), 1u);
  }
  // The first byte announces eight bytes and three are there. The read must fail and leave its
  // input where it was.
  ByteVec cut = Hex("c2197c");
  Bytes in = cut;
  uint64_t out;
  EXPECT_FALSE(qtls::ReadUvarint(in, out));
  EXPECT_EQ(in.size(), 3u);
}

// The published client Initial of both versions: rebuilt from its
// plaintext, the protected header and the header-protection sample (the
// first ciphertext bytes) match the published packet, and the sniffer
// opens it.
TEST(QUICSniffer, PublishedClientInitials) {
  struct Case {
    const VersionKeys* version;
    const char* protected_header;
    const char* sample;
  };
  const Case cases[] = {
      {&kV1, "c000000001088394c8f03e5157080000449e7b9aec34", "d1b1c98dd7689fb8ec11d242b123dc9b"},
      {&kV2, "d76b3343cf088394c8f03e5157080000449ea0c95e82", "ffe67b6abcdb4298b485dd04de806071"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protected_header);
    // Padded to 1162 bytes because the published packet has 1200: 22 of header, the payload and 16
    // of tag.
    ByteVec payload = Concat({kRFCCryptoFrame, Padding(1162 - kRFCCryptoFrame.size())});
    ByteVec packet = SealInitial(*c.version, kRFCDCID, payload);
    ASSERT_EQ(packet.size(), 1200u);
    // The 22 bytes are the type, the version, the 8-byte destination id with its length, the empty
    // source id, the empty token, the length and the packet number.
    EXPECT_EQ(ToHex(Bytes(packet).first(22)), c.protected_header);
    EXPECT_EQ(ToHex(Bytes(packet).subspan(22, 16)), c.sample);
    // Kept for the comparison at the end of the loop, since opening a packet involves removing its
    // header protection and the caller still needs the original bytes.
    ByteVec original = packet;
    Findings md;
    Error err = QUICClientHello(Context(), md, packet);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(md.protocol, "quic");
    EXPECT_EQ(md.domain, "example.com");
    EXPECT_EQ(packet, original);  // the datagram itself is left as it was
  }
  // Draft 29 differs in its salt only.
  ByteVec packet = SealInitial(kDraft29, kRFCDCID, Concat({kRFCCryptoFrame, Padding(900)}));
  Findings md;
  ASSERT_FALSE(QUICClientHello(Context(), md, packet));
  EXPECT_EQ(md.domain, "example.com");
}

TEST(QUICSniffer, LiveInitialOfNgtcp2) {
  Findings md;
  ByteVec packet = snifftest::Fixture("quic_ngtcp2");
  Error err = QUICClientHello(Context(), md, packet);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(md.protocol, "quic");
  // The client names itself for the address it dials; its one CRYPTO frame
  // and the padding after it, with no GREASE, match no named client.
  EXPECT_EQ(md.domain, "localhost");
  EXPECT_EQ(md.client, "unknown");
}

// Drops the five-byte TLS record header, because CRYPTO frames carry the handshake message without
// the record layer.
ByteVec CurlHandshake() {
  ByteVec record = snifftest::Fixture("tls_curl");
  return ByteVec(record.begin() + 5, record.end());
}

TEST(QUICSniffer, ClientHelloOverTwoDatagrams) {
  const ByteVec hello = CurlHandshake();
  // Cut at byte 300, so the tail's frame has to carry offset 300 to join on to the head.
  const ByteVec head(hello.begin(), hello.begin() + 300), tail(hello.begin() + 300, hello.end());
  const ByteVec dcid = Hex("0102030405060708");
  const ByteVec first = SealInitial(kV1, dcid, Concat({Crypto(0, head), Padding(700)}), 0);
  // The second datagram: padding, then the rest at the end.
  const ByteVec second = SealInitial(kV1, dcid, Concat({Padding(500), Crypto(300, tail)}), 1);

  Findings md;
  Error err = QUICClientHello(Context(), md, first);
  // An unfinished hello already counts as QUIC. What was collected is kept in md.state, so the
  // second call must be given the same Findings; once the hello is complete, the state is
  // released.
  EXPECT_TRUE(IsNeedMoreData(err)) << err.Text();
  EXPECT_EQ(md.protocol, "quic");
  EXPECT_TRUE(md.state);
  ASSERT_FALSE(QUICClientHello(Context(), md, second));
  EXPECT_EQ(md.domain, "name.test");
  EXPECT_EQ(md.client, kQUICLibraryClient);  // by the second datagram's frames alone
  EXPECT_FALSE(md.state);

  // A retransmitted first datagram repeats fragments; they add nothing.
  Findings again;
  EXPECT_TRUE(IsNeedMoreData(QUICClientHello(Context(), again, first)));
  EXPECT_TRUE(IsNeedMoreData(QUICClientHello(Context(), again, first)));
  err = QUICClientHello(Context(), again, second);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(again.domain, "name.test");

  // Out of order within one datagram, and a gap that stops the walk.
  Findings reordered;
  ASSERT_FALSE(QUICClientHello(Context(), reordered,
                               SealInitial(kV1, dcid, Concat({Crypto(300, tail), Crypto(0, head), Padding(100)}))));
  EXPECT_EQ(reordered.domain, "name.test");
  Findings gap;
  // Bytes 300 to 309 are in neither frame, so the hello cannot be joined past 300 although its end
  // has arrived.
  ByteVec late(hello.begin() + 310, hello.end());
  EXPECT_TRUE(IsNeedMoreData(
      QUICClientHello(Context(), gap, SealInitial(kV1, dcid, Concat({Crypto(0, head), Crypto(310, late)})))));
}

// A flow that never completes its hello cannot make the saved fragments
// grow without end: the sniff fails instead of asking for more.
TEST(QUICSniffer, ReassemblyIsBounded) {
  Findings md;
  const ByteVec chunk(200, std::byte{0x55});
  Error err;
  int datagrams = 0;
  for (; datagrams < 400; ++datagrams) {
    // Fragments that never join the start of the hello.
    err = QUICClientHello(Context(), md, SealInitial(kV1, kRFCDCID, Crypto(1000 + 200 * datagrams, chunk), datagrams));
    if (!IsNeedMoreData(err)) break;
  }
  // Leaving the loop early is the proof that a limit was met; 400 fragments would add up to 80000
  // bytes.
  EXPECT_LT(datagrams, 400);
  EXPECT_EQ(err.Text(), "quic: crypto data of the client hello too large");
  // The failure also frees the collected fragments, so a refused flow holds no memory.
  EXPECT_FALSE(md.state);
}

TEST(QUICSniffer, ClientRules) {
  // The hellos differ in one respect each, so that the table below can show which part of a hello
  // changes the client name.
  snifftest::HelloSpec plain;
  plain.server_name = "rules.test";
  snifftest::HelloSpec grease = plain;
  // 1a1a and 2a2a are GREASE values, reserved numbers that a client mixes in to keep peers
  // tolerant of unknown ones.
  grease.versions = {0x1a1a, 0x0304};
  grease.groups = {0x2a2a, 0x001d, 0x0017, 0x0018, 0x0019};
  snifftest::HelloSpec minimal = plain;
  minimal.cipher_suites = {0x1302};
  minimal.groups = {0x001d};
  minimal.signature_algorithms = {0x0403};
  snifftest::HelloSpec library = plain;
  library.extra_extensions = {0xff01};
  snifftest::HelloSpec hybrid = plain;
  hybrid.groups = {0x11ec, 0x001d};

  // Cuts the handshake at byte 40 and puts the later part first, so the sniffer has to order the
  // two frames by offset before it can read the hello.
  auto split = [](const snifftest::HelloSpec& fields) {
    ByteVec h = snifftest::BuildHandshake(fields);
    return Concat({Crypto(40, ByteVec(h.begin() + 40, h.end())), Crypto(0, ByteVec(h.begin(), h.begin() + 40))});
  };
  // A PING is a bare type byte. The ACK is its type and four one-byte integers: largest number,
  // delay, range count and first range, all zero.
  const ByteVec ping = Hex("01"), ack = Hex("0200000000");
  struct Case {
    const char* name;
    ByteVec payload;
    std::string_view client;
  };
  // The frame layout and the hello decide together. The same plain hello is named firefox,
  // chromium, the library client or unknown by the frames around it, while two CRYPTO frames mean
  // chromium only without the renegotiation extension.
  const std::vector<Case> cases = {
      {"one CRYPTO frame alone", Crypto(0, snifftest::BuildHandshake(plain)), "firefox"},
      {"CRYPTO, padding, GREASE lists", Concat({Crypto(0, snifftest::BuildHandshake(grease)), Padding(50)}), "safari"},
      {"CRYPTO, padding, minimal lists", Concat({Crypto(0, snifftest::BuildHandshake(minimal)), Padding(50)}),
       "safari"},
      {"padding, then CRYPTO", Concat({Padding(50), Crypto(0, snifftest::BuildHandshake(plain))}), kQUICLibraryClient},
      {"two CRYPTO frames", Concat({split(plain), Padding(20)}), "chromium"},
      {"PING, CRYPTO, padding", Concat({ping, Crypto(0, snifftest::BuildHandshake(plain)), Padding(20)}), "chromium"},
      {"two CRYPTO frames, renegotiation info", Concat({split(library), Padding(20)}), kQUICLibraryClient},
      {"PING, CRYPTO, hybrid group", Concat({ping, Crypto(0, snifftest::BuildHandshake(hybrid)), Padding(20)}),
       kQUICLibraryClient},
      {"padding, ACK, CRYPTO", Concat({Padding(10), ack, Crypto(0, snifftest::BuildHandshake(plain))}), "unknown"},
      {"CRYPTO, padding, plain lists", Concat({Crypto(0, snifftest::BuildHandshake(plain)), Padding(50)}), "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Findings md;
    Error err = QUICClientHello(Context(), md, SealInitial(kV1, kRFCDCID, c.payload));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(md.domain, "rules.test");
    EXPECT_EQ(md.client, c.client);
  }
  Findings named;
  // A client name that is already set must survive the sniff, while the domain is still filled in.
  named.client = "set.before";
  ASSERT_FALSE(
      QUICClientHello(Context(), named, SealInitial(kV1, kRFCDCID, Crypto(0, snifftest::BuildHandshake(plain)))));
  EXPECT_EQ(named.client, "set.before");
  EXPECT_EQ(named.domain, "rules.test");
}

TEST(QUICSniffer, HeaderAndPayloadFaults) {
  const ByteVec good = SealInitial(kV1, kRFCDCID, Concat({kRFCCryptoFrame, Padding(900)}));
  // Changes one byte in a copy, so each fault stands alone in an otherwise valid packet.
  auto with = [&](size_t at, uint8_t value) {
    ByteVec p = good;
    p[at] = std::byte{value};
    return p;
  };
  ByteVec v2_type0 = SealInitial(kV2, kRFCDCID, Concat({kRFCCryptoFrame, Padding(900)}));
  // Clears the two type bits. Type 0 is the Initial packet of version 1 but not of version 2, so
  // the sniffer has to judge the type by the version.
  v2_type0[0] &= std::byte{0xcf};
  ByteVec v1_type2 = with(0, static_cast<uint8_t>(good[0]) | 0x20);
  // One byte more than the 20 that QUIC allows for a connection id.
  ByteVec long_dcid = SealInitial(kV1, ByteVec(21, std::byte{7}), Padding(900));
  // Flips one bit in the last byte of the tag. The header still parses, so the error comes from
  // the authentication.
  ByteVec tampered = with(good.size() - 1, static_cast<uint8_t>(good.back()) ^ 1);
  // Sealed with the right keys, so it decrypts, and the refusal has to come from the walk over the
  // frames.
  ByteVec stream_frame = SealInitial(kV1, kRFCDCID, Concat({Hex("08 00 00"), Padding(900)}));
  // Offset 0 and a length of hex 400, which is 1024, with no data behind it.
  ByteVec crypto_past_end = SealInitial(kV1, kRFCDCID, Hex("06 00 4400"));
  ByteVec short_datagram(good.begin(), good.end() - 10);
  struct Case {
    const char* name;
    ByteVec packet;
    const char* error;
  };
  // The byte positions follow the header: 0 is the type, 1 to 4 the version and 5 the length of
  // the destination id. The cut after nine bytes falls inside that id, which would run up to byte
  // 13.
  const std::vector<Case> cases = {
      {"empty", {}, "EOF"},
      {"fixed bit clear", with(0, 0x80), "bad type byte"},
      {"unknown version", with(4, 2), "bad version"},
      {"version 2 with type 0", v2_type0, "bad packet type"},
      {"version 1 with type 2", v1_type2, "bad packet type"},
      {"zero-length destination id", with(5, 0), "bad destination connection id length"},
      {"21-byte destination id", long_dcid, "bad destination connection id length"},
      {"header cut", ByteVec(good.begin(), good.begin() + 9), "unexpected EOF"},
      {"shorter than its length", short_datagram, "invalid argument"},
      {"tampered ciphertext", tampered, "message authentication failed"},
      {"a STREAM frame", stream_frame, "invalid argument"},
      {"CRYPTO past the payload", crypto_past_end, "invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Findings md;
    Error err = QUICClientHello(Context(), md, c.packet);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    // A refused packet must leave no protocol behind, or the flow would count as QUIC on the
    // strength of a broken header.
    EXPECT_TRUE(md.protocol.empty());
  }
  // Padding alone: a valid Initial whose hello has not started.
  Findings md;
  Error err = QUICClientHello(Context(), md, SealInitial(kV1, kRFCDCID, Padding(900)));
  EXPECT_TRUE(IsNeedMoreData(err));
  EXPECT_EQ(err.Text(), "need more data: length check 3 failed");
  EXPECT_EQ(md.protocol, "quic");
}

}  // namespace
}  // namespace quorlane::sniff
