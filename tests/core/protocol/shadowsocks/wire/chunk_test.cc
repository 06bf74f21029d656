// The stream framing read back in place: any split of the input, and the
// faults that must stop a stream.
#include "core/protocol/shadowsocks/wire/chunk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quorlane::shadowsocks {
namespace {


MethodPtr TestMethod() { return *Method::New("chacha20-ietf-poly1305", "pw"); }

// A salt and `text` sealed as chunks, as a peer sends them.
std::vector<std::byte> SealStream(const Method& method, const std::string& text) {
  std::vector<std::byte> out(method.SaltSize(), std::byte{7});
  AeadCipher cipher;
  cipher.Init(method, out, true);
  size_t at = out.size();
  out.resize(at + SealedSize(text.size()));
  SealChunks(cipher, std::as_bytes(std::span(text)), out.data() + at);
  return out;
}

// Feeds `in` in pieces of `piece` bytes, as reads from a socket would.
Result<std::string> ReadAll(std::vector<std::byte> in, size_t piece) {
  ChunkReader reader(TestMethod());
  std::string text;
  size_t held_from = 0, held_to = 0;
  while (true) {
    auto step = reader.Next(std::span(in).subspan(held_from, held_to - held_from));
    if (!step) return step.error();
    if (step->consumed) {
      held_from += step->consumed;
      text.append(reinterpret_cast<const char*>(step->payload.data()), step->payload.size());
      continue;
    }
    if (held_to == in.size()) return text;
    held_to = std::min(in.size(), held_to + piece);
  }
}

TEST(ShadowsocksChunkTest, ReadsAnySplit) {
  std::string text(3 * kMaxChunkPayload + 5, 'q');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  auto sealed = SealStream(*TestMethod(), text);
  for (size_t piece : {size_t{1}, size_t{17}, size_t{4096}, sealed.size()}) {
    SCOPED_TRACE(piece);
    auto got = ReadAll(sealed, piece);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == text);
  }
}

TEST(ShadowsocksChunkTest, Faults) {
  auto method = TestMethod();
  std::string text = "payload";
  struct Case {
    const char* name;
    size_t flip;  // byte to corrupt, from the start of the stream
    const char* error;
  };
  size_t salt = method->SaltSize();
  const Case cases[] = {
      {"salt", 0, "bad length chunk"},
      {"length", salt + 1, "bad length chunk"},
      {"length tag", salt + kLengthChunkSize - 1, "bad length chunk"},
      {"payload", salt + kLengthChunkSize, "bad payload chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = SealStream(*method, text);
    sealed[c.flip] ^= std::byte{1};
    auto got = ReadAll(sealed, sealed.size());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // A length over the limit, sealed with the right key, is still refused.
  std::vector<std::byte> stream(salt, std::byte{7});
  AeadCipher cipher;
  cipher.Init(*method, stream, true);
  std::byte length[2] = {std::byte{0x40}, std::byte{0x00}};
  stream.resize(salt + kLengthChunkSize);
  cipher.Seal(length, 2, stream.data() + salt);
  auto got = ReadAll(stream, stream.size());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "bad chunk length: 16384");
}

}  // namespace
}  // namespace quorlane::shadowsocks
