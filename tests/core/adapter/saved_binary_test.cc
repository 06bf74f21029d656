/*
 * Encodes SavedBinary records and compares them with bytes written out by hand, then decodes bytes
 * and compares the records or the errors. The bytes fix the layout: a version byte, a varint
 * length with the content, eight big-endian bytes of Unix seconds, then a varint length with the
 * etag.
 */
#include "core/adapter/saved_binary.h"

#include <gtest/gtest.h>

#include "core/adapter/binary_reader.h"

namespace quorlane::adapter {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// The time is a signed 64-bit count in two's complement: 100 seconds ends in 0x64, and -1 becomes
// eight 0xff bytes.
TEST(SavedBinary, Encodes) {
  struct Case {
    std::string name;
    SavedBinary record;
    Bytes bytes;
  } cases[] = {
      {"example",
       {{'a', 'b', 'c'}, sys_seconds(seconds(100)), "x"},
       {0x01, 0x03, 0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0, 0, 0x64, 0x01, 0x78}},
      {"empty", {{}, sys_seconds(seconds(0)), ""}, {0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}},
      {"before the epoch",
       {{}, sys_seconds(seconds(-1)), ""},
       {0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.record.MarshalBinary(), c.bytes) << c.name;
    SavedBinary decoded;
    // An Error tests true when it holds a failure, so false here means the decode succeeded.
    EXPECT_FALSE(decoded.UnmarshalBinary(c.bytes)) << c.name;
    EXPECT_EQ(decoded, c.record) << c.name;
  }
}

TEST(SavedBinary, LongFieldsUseMultiByteLengths) {
  SavedBinary record{Bytes(300, 0x5a), sys_seconds(seconds(1'700'000'000)), std::string(200, 'e')};
  Bytes bytes = record.MarshalBinary();
  // Seven bits go out at a time, lowest first, with the top bit marking that more follow: 44 + 128
  // = 0xac, then 300 >> 7 = 2.
  EXPECT_EQ(bytes[1], 0xac);  // 300 = 0b10_0101100
  EXPECT_EQ(bytes[2], 0x02);
  // The etag length also takes two bytes, since 200 is above 127, the largest one-byte varint.
  EXPECT_EQ(bytes.size(), 1 + 2 + 300 + 8 + 2 + 200u);
  SavedBinary decoded;
  ASSERT_FALSE(decoded.UnmarshalBinary(bytes));
  EXPECT_EQ(decoded, record);
}

TEST(SavedBinary, AnyVersionAndTrailingBytes) {
  // Version 2 decodes like version 1, and the two bytes after the empty etag are ignored.
  Bytes bytes = {0x02, 0x01, 0x41, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00, 0xde, 0xad};
  SavedBinary decoded;
  ASSERT_FALSE(decoded.UnmarshalBinary(bytes));
  EXPECT_EQ(decoded.content, Bytes{0x41});
  EXPECT_EQ(decoded.last_updated, sys_seconds(seconds(5)));
  EXPECT_EQ(decoded.last_etag, "");
}

// Input that ends before the first byte of an item gives EOF, and input that ends inside one gives
// unexpected EOF. The huge length is 2^63 - 1 with a single content byte behind it, so it must
// fail as cut content. A tenth length byte has room for bit 63 alone, which is why 0x02 there
// overflows.
TEST(SavedBinary, ShortOrDamagedInput) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"empty", {}, "EOF"},
      {"no content length", {0x01}, "EOF"},
      {"cut content length", {0x01, 0x80}, "unexpected EOF"},
      {"no content", {0x01, 0x03}, "EOF"},
      {"cut content", {0x01, 0x03, 0x61}, "unexpected EOF"},
      {"huge content length", {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x61}, "unexpected EOF"},
      {"no time", {0x01, 0x00}, "EOF"},
      {"cut time", {0x01, 0x00, 0, 0, 0}, "unexpected EOF"},
      {"no etag length", {0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, "EOF"},
      {"cut etag", {0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x78}, "unexpected EOF"},
      {"eleven-byte length",
       {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       "binary: varint overflows a 64-bit integer"},
      {"length over 64 bits",
       {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
       "binary: varint overflows a 64-bit integer"},
  };
  for (const auto& c : cases) {
    SavedBinary decoded;
    Error err = decoded.UnmarshalBinary(c.bytes);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.error) << c.name;
  }
  SavedBinary decoded;
  // The errors must also match the shared sentinels through Is, not just by their text.
  EXPECT_TRUE(decoded.UnmarshalBinary(Bytes{}).Is(ErrEOF()));
  EXPECT_TRUE(decoded.UnmarshalBinary(Bytes{0x01, 0x01}).Is(ErrEOF()));
  EXPECT_TRUE(decoded.UnmarshalBinary(Bytes{0x01, 0x02, 0x00}).Is(ErrUnexpectedEOF()));
}

}  // namespace
}  // namespace quorlane::adapter
