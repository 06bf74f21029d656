// The AnyTLS wire format: frame headers and the password hash against
// byte vectors, the settings texts, and the padding scheme (the default
// text and its digest, what parses and what is refused, the sizes drawn).
#include <gtest/gtest.h>

#include "core/protocol/anytls/wire/frame.h"

namespace quorlane::anytls {
namespace {

std::string Hex(std::span<const std::byte> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::byte b : data) {
    out.push_back(kHex[static_cast<uint8_t>(b) >> 4]);
    out.push_back(kHex[static_cast<uint8_t>(b) & 15]);
  }
  return out;
}

TEST(AnyTLSFrame, HeaderAndPasswordVectors) {
  std::array<std::byte, kHeaderLength> out;
  PutHeader(out, {kCmdPsh, 0x01020304, 0xABCD});
  EXPECT_EQ(Hex(out), "0201020304abcd");
  FrameHeader h;
  EXPECT_EQ(ParseHeader(std::span(out).first(6), h), 0u);
  ASSERT_EQ(ParseHeader(out, h), kHeaderLength);
  EXPECT_EQ(h.command, kCmdPsh);
  EXPECT_EQ(h.stream, 0x01020304u);
  EXPECT_EQ(h.length, 0xABCD);
  // SHA-256 of "secret", as the client sends it first.
  EXPECT_EQ(Hex(HashPassword("secret")), "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b");
}

TEST(AnyTLSFrame, Settings) {
  Settings s = ParseSettings("v=2\nclient=quorlane/1.0\nno equals sign\npadding-md5=ab=cd");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(*FindSetting(s, "v"), "2");
  EXPECT_EQ(*FindSetting(s, "padding-md5"), "ab=cd");
  EXPECT_EQ(FindSetting(s, "missing"), nullptr);
  EXPECT_EQ(FormatSettings({{"v", "2"}, {"client", "x"}}), "v=2\nclient=x");
}

TEST(AnyTLSPaddingScheme, DefaultTextAndDigest) {
  EXPECT_EQ(DefaultPaddingSchemeText(),
            "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
            "3=9-9,500-1000\n4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000");
  const auto& scheme = PaddingScheme::Default();
  EXPECT_EQ(scheme->Md5(), "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(scheme->Stop(), 8u);
  std::vector<int> sizes;
  scheme->Sizes(0, sizes);
  EXPECT_EQ(sizes, std::vector<int>{30});
  scheme->Sizes(2, sizes);
  ASSERT_EQ(sizes.size(), 9u);
  EXPECT_GE(sizes[0], 400);
  EXPECT_LE(sizes[0], 500);
  for (size_t i = 1; i < sizes.size(); i += 2) EXPECT_EQ(sizes[i], PaddingScheme::kCheck);
  for (size_t i = 2; i < sizes.size(); i += 2) {
    EXPECT_GE(sizes[i], 500);
    EXPECT_LE(sizes[i], 1000);
  }
  scheme->Sizes(8, sizes);
  EXPECT_TRUE(sizes.empty());
}

TEST(AnyTLSPaddingScheme, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t stop;
    uint32_t packet;
    std::vector<int> sizes;
  };
  const int c = PaddingScheme::kCheck;
  std::vector<Case> cases = {
      {"stop=1\n0=100-100", true, 1, 0, {100}},
      {"0=100-100", false, 0, 0, {}},
      {"stop=x\n0=100-100", false, 0, 0, {}},
      {"stop=\n0=1-1", false, 0, 0, {}},
      // Windows line ends and blanks around values are read through.
      {"stop=2\r\n1=7-7, c ,9-9\r\n", true, 2, 1, {7, c, 9}},
      // Non-positive sizes are skipped; items that are not ranges too.
      {"stop=3\n2=0-0,-5--5,abc,12-12", true, 3, 2, {12}},
      // A packet at or beyond stop is never shaped.
      {"stop=1\n1=50-50", true, 1, 1, {}},
      // Lines without "=" are ignored.
      {"junk\nstop=1\n0=3-3", true, 1, 0, {3}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto scheme = PaddingScheme::Parse(k.text);
    ASSERT_EQ(scheme.ok(), k.ok);
    if (!k.ok) {
      EXPECT_EQ(scheme.error().Text(), "incorrect padding scheme format");
      continue;
    }
    EXPECT_EQ((*scheme)->Stop(), k.stop);
    EXPECT_EQ((*scheme)->Text(), k.text);
    std::vector<int> sizes;
    (*scheme)->Sizes(k.packet, sizes);
    EXPECT_EQ(sizes, k.sizes);
  }
}

}  // namespace
}  // namespace quorlane::anytls
