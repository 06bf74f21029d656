/*
 * Checks the byte form of FakeIPMetadata in both directions against literal records, then feeds
 * the decoder faulty input. The record is four items in fixed order, each with a two-byte
 * big-endian length in front: IPv4 range, IPv6 range, IPv4 address, IPv6 address.
 */
#include "core/adapter/fakeip_metadata.h"

#include <gtest/gtest.h>

#include "core/adapter/binary_reader.h"

namespace quorlane::adapter {
namespace {

using Bytes = std::vector<uint8_t>;
using boost::asio::ip::make_address;

option::Prefix P(const char* addr, int bits) { return {make_address(addr), bits}; }
ZonedAddress A(const char* addr, std::string zone = "") { return {make_address(addr), std::move(zone)}; }

TEST(FakeIPMetadata, Encodes) {
  struct Case {
    std::string name;
    FakeIPMetadata record;
    Bytes bytes;
  } cases[] = {
      {"ipv4 only",
       {P("10.0.0.0", 8), std::nullopt, A("10.0.0.5"), std::nullopt},
       {0x00, 0x05, 0x0a, 0, 0, 0, 0x08, 0x00, 0x01, 0xff, 0x00, 0x04, 0x0a, 0, 0, 0x05, 0x00, 0x00}},
      {"all unset", {}, {0x00, 0x01, 0xff, 0x00, 0x01, 0xff, 0x00, 0x00, 0x00, 0x00}},
      {"ipv6 with zone",
       {std::nullopt, P("fc00::", 18), std::nullopt, A("fc00::1", "eth0")},
       {0x00, 0x01, 0xff, 0x00, 0x11, 0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,   0,   18,  0x00,
        0x00, 0x00, 0x14, 0xfc, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 'e', 't', 'h', '0'}},
  };
  for (const auto& c : cases) {
    auto bytes = c.record.MarshalBinary();
    ASSERT_TRUE(bytes.ok()) << c.name;
    EXPECT_EQ(*bytes, c.bytes) << c.name;
    FakeIPMetadata decoded;
    EXPECT_FALSE(decoded.UnmarshalBinary(c.bytes)) << c.name;
    EXPECT_EQ(decoded, c.record) << c.name;
  }
}

TEST(FakeIPMetadata, PrefixLengthBeyondFamilyIsUnset) {
  // IPv4 range with 33 bits, IPv6 range with 129 bits.
  Bytes bytes = {0x00, 0x05, 10, 0, 0, 0, 33, 0x00, 0x11, 0xfc, 0,   0,    0,    0,    0,
                 0,    0,    0,  0, 0, 0, 0,  0,    0,    0,    129, 0x00, 0x00, 0x00, 0x00};
  FakeIPMetadata decoded;
  // Filled beforehand to prove that decoding clears the field and does not merely skip it.
  decoded.inet4_range = P("1.0.0.0", 8);
  ASSERT_FALSE(decoded.UnmarshalBinary(bytes));
  EXPECT_EQ(decoded, FakeIPMetadata{});
}

TEST(FakeIPMetadata, DamagedOrShortInput) {
  struct Case {
    std::string name;
    Bytes bytes;
    // Null where the error is checked by its text alone. A length that cannot be read gives the
    // damaged error; a length of 5 gives EOF with no bytes after it and unexpected EOF with three.
    const Error* sentinel;
    std::string error;
  } cases[] = {
      {"empty value", {}, &ErrFakeIPMetadataDamaged(), "fake-ip metadata damaged"},
      {"one length byte", {0x00}, &ErrFakeIPMetadataDamaged(), "fake-ip metadata damaged"},
      {"ends after first item", {0x00, 0x01, 0xff}, &ErrFakeIPMetadataDamaged(), "fake-ip metadata damaged"},
      {"cut item", {0x00, 0x05, 0x0a, 0x00, 0x00}, &ErrUnexpectedEOF(), "unexpected EOF"},
      {"missing item", {0x00, 0x05}, &ErrEOF(), "EOF"},
      {"empty prefix", {0x00, 0x00}, nullptr, "invalid prefix length: 0"},
      {"three-byte address",
       {0x00, 0x01, 0xff, 0x00, 0x01, 0xff, 0x00, 0x03, 1, 2, 3},
       nullptr,
       "invalid address length: 3"},
      {"prefix of a bad address", {0x00, 0x03, 1, 2, 8}, nullptr, "invalid address length: 2"},
  };
  for (const auto& c : cases) {
    FakeIPMetadata decoded;
    Error err = decoded.UnmarshalBinary(c.bytes);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.error) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(err.Is(*c.sentinel)) << c.name;
    }
  }
}

TEST(FakeIPMetadata, ItemsBeforeAFailureKeepTheirValues) {
  // Both ranges are complete, but the third item announces four bytes and brings two, so decoding
  // fails after the ranges are stored.
  Bytes bytes = {0x00, 0x05, 198, 18, 0, 0, 15, 0x00, 0x01, 0xff, 0x00, 0x04, 198, 18};
  FakeIPMetadata decoded;
  Error err = decoded.UnmarshalBinary(bytes);
  ASSERT_TRUE(err);
  EXPECT_EQ(decoded.inet4_range, P("198.18.0.0", 15));
  EXPECT_EQ(decoded.inet6_range, std::nullopt);
}

TEST(FakeIPMetadata, OverlongZoneIsRefused) {
  FakeIPMetadata record;
  // A two-byte length holds at most 65535, while this address needs 16 + 70000 = 70016 bytes.
  record.inet6_current = A("fe80::1", std::string(70000, 'z'));
  EXPECT_FALSE(record.MarshalBinary().ok());
}

}  // namespace
}  // namespace quorlane::adapter
