// BLAKE3 against Debian's b3sum on the lengths of the published test
// vectors (inputs of the repeating 0..250 pattern, chunk and tree edges),
// in all three modes and with extended output, fed whole and in pieces.
#include "core/common/blake3/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/core/common/tls/tls_test_util.h"

namespace quorlane::blake3 {
namespace {

// 251 is prime, so the pattern never lines up with 64-byte blocks or 1024-byte chunks: the second
// chunk starts with 1024 % 251 = 20, not 0. Blocks taken in the wrong order therefore change the
// digest.
std::vector<std::byte> Input(size_t n) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i % 251);
  return out;
}

std::string Hex(std::span<const std::byte> bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(b));
    out += buf;
  }
  return out;
}

// b3sum's hex output for `file`, with its extra flags and standard input.
std::string B3sum(const std::string& flags, const std::string& file, const std::string& stdin_file = "/dev/null") {
  // The shell splits this line, so a flag value with spaces must arrive already quoted, as the
  // derive-key context does.
  std::string command = "b3sum --no-names " + flags + " " + file + " < " + stdin_file;
  FILE* pipe = ::popen(command.c_str(), "r");
  // This text is not hex, so the comparison fails instead of passing silently. A missing b3sum
  // gives empty output and fails the same way.
  if (!pipe) return "popen failed";
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3Test, MatchesB3sum) {
  tlstest::TempDir dir;
  const char* kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  std::string key_text = "whats the Elvish word for friend";
  std::string key_file = dir.Write("key", key_text);
  // A view into key_text, whose 32 characters are exactly one key. The same text goes to a file
  // because b3sum reads its key from standard input.
  auto key = std::as_bytes(std::span<const char, kKeySize>(key_text.data(), kKeySize));
  // A chunk is 1024 bytes and a block 64, so most lengths sit on an edge or one byte past it.
  const size_t kLengths[] = {0,    1,    1023, 1024, 1025, 2048, 2049, 3072,  3073,  4096,
                             4097, 5120, 5121, 6144, 6145, 7168, 7169, 8192,  8193,  16384,
                             31744, 102400, 63, 64,  65};
  for (size_t length : kLengths) {
    SCOPED_TRACE(length);
    auto input = Input(length);
    std::string file = dir.Write("input", std::string(reinterpret_cast<const char*>(input.data()), input.size()));
    struct Mode {
      const char* name;
      Hasher hasher;
      std::string flags;
      std::string stdin_file;
    };
    Mode modes[] = {{"hash", Hasher(), "", "/dev/null"},
                    {"keyed", Hasher::Keyed(key), "--keyed", key_file},
                    {"derive", Hasher::DeriveKey(kContext), std::string("--derive-key '") + kContext + "'", "/dev/null"}};
    for (auto& mode : modes) {
      SCOPED_TRACE(mode.name);
      // Pieces of 1, 7, 64, 1000 ... bytes cross block and chunk edges.
      Hasher whole = mode.hasher, pieces = mode.hasher;
      // Both hashers are copies of the same prepared state, so they share the mode and its key.
      whole.Update(input);
      size_t at = 0, piece = 1;
      while (at < input.size()) {
        size_t n = std::min(piece, input.size() - at);
        pieces.Update(std::span(input).subspan(at, n));
        at += n;
        // The sizes run 1, 8, 57, 400, 1301, 108 and so on. Adding 1 keeps the size above zero,
        // which would stop the loop from ever ending.
        piece = piece * 7 % 1500 + 1;
      }
      // 131 bytes is two 64-byte output blocks and three bytes more, so extended output must also
      // stop inside a block. The size has to match the --length flag below.
      std::vector<std::byte> out(131), split(131);
      whole.Finalize(out);
      pieces.Finalize(split);
      std::string expected = B3sum(mode.flags + " --length 131", file, mode.stdin_file);
      EXPECT_EQ(Hex(out), expected);
      EXPECT_EQ(Hex(split), expected);
    }
  }
  // The known digest of empty input, checked without b3sum and at the default length of 32 bytes.
  EXPECT_EQ(Hex(Hash({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace quorlane::blake3
