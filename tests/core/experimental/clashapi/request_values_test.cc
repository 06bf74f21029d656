/*
 * Pins down how text from requests becomes values: connection ids, bounded integers, configuration
 * patches and path segments. Each test feeds one parser directly, without a server.
 */
#include "core/experimental/clashapi/request_values.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorlane::clashapi {
namespace {

TEST(ClashRequestValues, ConnectionIDs) {
  const std::array<uint8_t, 16> want{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                     0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  struct Case {
    const char* text;
    bool parses;
  };
  // "0123456789-ab-..." has the right 32 digits and four hyphens, so only their places make it
  // fail.
  const Case cases[] = {
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {"01234567-89AB-CDEF-0123-456789ABCDEF", true},
      {"0123456789abcdef0123456789abcdef", true},
      {"01234567-89ab-cdef-0123-456789abcde", false},
      {"0123456789-ab-cdef-0123-456789abcdef", false},
      {"01234567-89ab-cdef-0123-456789abcdeg", false},
      {"", false},
  };
  // ParseUUID has no separate error: text it refuses gives sixteen zero bytes.
  const std::array<uint8_t, 16> none{};
  for (const auto& c : cases) EXPECT_EQ(ParseUUID(c.text), c.parses ? want : none) << c.text;
}

TEST(ClashRequestValues, BoundedIntegers) {
  EXPECT_EQ(ParseInteger<int16_t>("32767"), 32767);
  EXPECT_EQ(ParseInteger<int16_t>("-32768"), -32768);
  EXPECT_EQ(ParseInteger<int16_t>("+5"), 5);
  // 32768 is one above the int16_t maximum; the same parser takes 40000 as int32_t below.
  for (const char* bad : {"32768", "", "5ms", " 5", "0x10", "+-1"}) EXPECT_FALSE(ParseInteger<int16_t>(bad)) << bad;
  EXPECT_EQ(ParseInteger<int32_t>("40000"), 40000);
}

TEST(ClashRequestValues, ConfigPatchKinds) {
  struct Case {
    const char* body;
    bool valid;
  };
  const Case cases[] = {
      {R"({"mode":"global","port":7890,"other":{}})", true},
      {R"({"mode":null,"tun":{"enable":true},"mode-list":["a"]})", true},
      {R"({"port":"x"})", false},
      {R"({"port":1.5})", false},
      {R"({"allow-lan":"yes"})", false},
      {R"({"mode":1})", false},
      {R"({"mode-list":[1]})", false},
      {R"({"tun":[]})", false},
      {"[]", false},
      {"not json", false},
  };
  // With exceptions off, "not json" parses to a discarded value, which the check must refuse too.
  for (const auto& c : cases)
    EXPECT_EQ(ValidConfigPatch(nlohmann::json::parse(c.body, nullptr, false)), c.valid) << c.body;
}

// An encoded slash becomes part of the name, '+' does not turn into a space, and a broken escape
// returns unchanged.
TEST(ClashRequestValues, PathSegments) {
  EXPECT_EQ(DecodeSegment("a%2Fb"), "a/b");
  EXPECT_EQ(DecodeSegment("a+b"), "a+b");
  EXPECT_EQ(DecodeSegment("bad%zz"), "bad%zz");
}

}  // namespace
}  // namespace quorlane::clashapi
