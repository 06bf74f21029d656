/*
 * Checks the ClientHello parser on hand-built records and on captured ones. Body lays out a
 * minimal hello and RecordOf wraps it with computed lengths, so a case can damage one field while
 * the headers around it stay consistent. The table then expects either an exact error text or a
 * set of parsed fields. The last test reuses one ClientHello across captured records and cuts one
 * of them at each length.
 */
#include "core/common/tls/client_hello.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/core/common/sniff/sniff_test_util.h"

namespace quorlane::tls {
namespace {

using snifftest::ByteVec;
using snifftest::Hex;

// A record around a ClientHello body given as hex: the handshake header
// and record header are computed.
ByteVec RecordOf(const ByteVec& body, uint16_t record_version = 0x0301) {
  // Handshake type 1 is ClientHello, followed by a three-byte big-endian length. For the 41-byte
  // body without extensions that gives 0, 0, 41.
  ByteVec hs = {std::byte{1}, std::byte(body.size() >> 16), std::byte(body.size() >> 8 & 0xff),
                std::byte(body.size() & 0xff)};
  hs.insert(hs.end(), body.begin(), body.end());
  // Content type 22 is handshake. The record length includes the four-byte handshake header, so a
  // 41-byte body gives 45 and a record of 50 bytes in all.
  ByteVec rec = {std::byte{22}};
  snifftest::Put16(rec, record_version);
  snifftest::Put16(rec, hs.size());
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// Version, random, empty session id, one suite, null compression, then
// the given extensions block (with its length prefix when not empty).
ByteVec Body(const ByteVec& extensions, uint16_t version = 0x0303) {
  // Cases patch this layout by offset: version at 0, random at 2, session id length at 34, suites
  // at 35, compression at 39 and the extension block length at 41. Adding a field moves those
  // offsets.
  ByteVec b;
  snifftest::Put16(b, version);
  b.insert(b.end(), 32, std::byte{0x11});
  b.insert(b.end(),
           {std::byte{0}, std::byte{0}, std::byte{2}, std::byte{0x13}, std::byte{0x01}, std::byte{1}, std::byte{0}});
  // Without extensions even the length prefix is left out, so the hello ends after 41 bytes, a
  // form the parser must accept.
  if (!extensions.empty()) snifftest::Put16(b, extensions.size());
  b.insert(b.end(), extensions.begin(), extensions.end());
  return b;
}

struct Case {
  const char* name;
  ByteVec record;
  const char* error;  // nullptr: success
  // Called without a null test on success, so each case that expects no error has to supply it.
  std::function<void(const ClientHello&)> check;
};

TEST(ClientHelloParser, RecordsAndTheirFaults) {
  // The lengths nest: 9 bytes of name, 12 for the entry with its type and length, and 14 for the
  // list with its own length.
  const ByteVec sni = Hex("0000 000e 000c 00 0009 6e616d652e74657374");  // "name.test"
  std::vector<Case> cases = {
      {"four bytes", Hex("16030100"), "length check 1 failed", nullptr},
      {"application data", Hex("1703030005 0000000000"), "content type not matching", nullptr},
      {"record version 0x0305", RecordOf(Body({}), 0x0305), "version check 1 failed", nullptr},
      {"record longer than the data", Hex("1603010100 01"), "length check 2 failed", nullptr},
      {"short handshake", Hex("1603010004 01000000"), "length check 3 failed", nullptr},
      {"server hello",
       [] {
         ByteVec r = RecordOf(Body({}));
         // Offset 5 is the first byte after the record header, the handshake type; 2 is
         // ServerHello.
         r[5] = std::byte{2};
         return r;
       }(),
       "handshake type not matching", nullptr},
      {"handshake length disagrees",
       [] {
         ByteVec r = RecordOf(Body({}));
         // Offset 8 is the low byte of the handshake length. It becomes 42 while the record still
         // says 45, so the two no longer agree.
         r[8] = std::byte(static_cast<uint8_t>(r[8]) + 1);
         return r;
       }(),
       "length check 4 failed", nullptr},
      {"legacy version 0x0200", RecordOf(Body({}, 0x0200)), "version check 2 failed", nullptr},
      {"session id past the end",
       [] {
         ByteVec b = Body({});
         // A session id of 200 bytes cannot fit in a body of 41.
         b[34] = std::byte{200};
         return RecordOf(b);
       }(),
       "length check 5 failed", nullptr},
      {"no extensions", RecordOf(Body({})), nullptr,
       [](const ClientHello& h) {
         EXPECT_EQ(h.version, 0x0303);
         EXPECT_EQ(h.cipher_suites, std::vector<uint16_t>{0x1301});
         EXPECT_TRUE(h.extension_types.empty());
         EXPECT_TRUE(h.server_name.empty());
       }},
      {"one stray extension byte", RecordOf(snifftest::Concat({Body({}), Hex("00")})), "length check 9 failed",
       nullptr},
      {"TLS 1.3 through supported_versions and GREASE in place",
       RecordOf(Body(
           snifftest::Concat({Hex("0a0a 0000"), sni, Hex("002b 0005 04 0a0a 0304"), Hex("000a 0006 0004 001d 0017"),
                              Hex("000b 0002 01 00"), Hex("000d 0006 0004 0403 0804")}))),
       nullptr,
       [](const ClientHello& h) {
         // A TLS 1.3 hello still carries 0x0303 in this field; the real offer, 0x0304, is in
         // supported_versions. GREASE values such as 0x0a0a stay in the lists at their original
         // positions.
         EXPECT_EQ(h.version, 0x0303);
         EXPECT_EQ(h.extension_types, (std::vector<uint16_t>{0x0a0a, 0, 43, 10, 11, 13}));
         EXPECT_EQ(h.supported_versions, (std::vector<uint16_t>{0x0a0a, 0x0304}));
         EXPECT_EQ(h.supported_groups, (std::vector<uint16_t>{0x001d, 0x0017}));
         EXPECT_EQ(h.point_formats, std::vector<uint8_t>{0});
         EXPECT_EQ(h.signature_algorithms, (std::vector<uint16_t>{0x0403, 0x0804}));
         EXPECT_EQ(h.server_name, "name.test");
       }},
      {"name length disagrees", RecordOf(Body(Hex("0000 000e 000c 00 0008 6e616d652e74657374"))),
       "length check 14 failed", nullptr},
      {"name type 1", RecordOf(Body(Hex("0000 000e 000c 01 0009 6e616d652e74657374"))), "SNI type not supported",
       nullptr},
      {"empty point format list", RecordOf(Body(Hex("000b 0001 00"))), nullptr,
       [](const ClientHello& h) {
         EXPECT_EQ(h.extension_types, std::vector<uint16_t>{11});
         EXPECT_TRUE(h.point_formats.empty());
       }},
      {"point format count 2 over 4 bytes", RecordOf(Body(Hex("000b 0004 02 000102"))), "length check 18 failed",
       nullptr},
      {"extension past the block", RecordOf(Body(Hex("0017 0008 0000"))), "length check 12 failed", nullptr},
      {"supported versions past their extension", RecordOf(Body(Hex("002b 0003 04 0304"))), "length check 19 failed",
       nullptr},
      {"signature algorithms past their extension", RecordOf(Body(Hex("000d 0004 0006 0403"))),
       "length check 20 failed", nullptr},
      {"block length shorter than what follows",
       [&] {
         // The stated block length covers only the first extension.
         ByteVec b = Body(snifftest::Concat({Hex("0017 0000"), sni}));
         // The true length is 22: 4 bytes for the first extension and 18 for the name. Stating 4
         // must not hide the name, because the parser goes on to the end of the data.
         b[41] = std::byte{0};
         b[42] = std::byte{4};
         return RecordOf(b);
       }(),
       nullptr,
       [](const ClientHello& h) {
         EXPECT_EQ(h.extension_types, (std::vector<uint16_t>{0x17, 0}));
         EXPECT_EQ(h.server_name, "name.test");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHello hello;
    auto err = hello.ParseSegment(c.record);
    if (c.error) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Text(), c.error);
    } else {
      ASSERT_FALSE(err.has_value()) << err->Text();
      c.check(hello);
    }
  }
}

TEST(ClientHelloParser, RealClientsAndARepeatedParse) {
  ByteVec curl = snifftest::Fixture("tls_curl");
  ClientHello hello;
  ASSERT_FALSE(hello.ParseSegment(curl).has_value());
  EXPECT_EQ(hello.server_name, "name.test");
  EXPECT_NE(std::find(hello.supported_versions.begin(), hello.supported_versions.end(), 0x0304),
            hello.supported_versions.end());
  EXPECT_FALSE(hello.cipher_suites.empty());
  // A reused record starts empty again: nothing of the last parse leaks in.
  hello.Clear();
  ASSERT_FALSE(hello.ParseSegment(snifftest::Fixture("tls_openssl_nosni")).has_value());
  EXPECT_TRUE(hello.server_name.empty());
  // Every truncation of a real hello is refused, never read past its end.
  for (size_t n = 0; n < curl.size(); ++n) {
    hello.Clear();
    // Each prefix gets a vector of its own, so a read past the cut leaves the vector instead of
    // landing on the rest of the capture.
    ByteVec cut(curl.begin(), curl.begin() + n);
    EXPECT_TRUE(hello.ParseSegment(cut).has_value()) << n;
  }
}

}  // namespace
}  // namespace quorlane::tls
