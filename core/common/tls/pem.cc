/*
 * Reads and writes PEM text, with its own strict base64 codec. DecodePem looks for a BEGIN line,
 * gathers the body up to the END line of the same type and decodes it; a block that fails at any
 * step is passed over and the search goes on. EncodePem does the reverse, building the whole
 * base64 text before cutting it into lines.
 */
#include "core/common/tls/pem.h"

namespace quorlane::tlsengine {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int PemBase64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padded standard base64 with the whitespace taken out; nothing on error.
std::optional<Bytes> PemBase64Decode(std::string_view text) {
  // Whole groups of four are required. Empty text passes, so a block without a body decodes to
  // zero bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts just in the last two places of the last group; elsewhere '=' falls through
      // and is rejected as a character outside the alphabet.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[j] = PemBase64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four values of six bits make 24 bits. "TWE=" has 19, 22, 4 and a pad, giving 0x4D6100, of
    // which the first two bytes are kept.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

// The line starting at `at` without its line ending, and where the next
// line starts.
std::string_view LineAt(std::string_view text, size_t at, size_t* next) {
  size_t end = text.find('\n', at);
  *next = end == std::string_view::npos ? text.size() : end + 1;
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(at, end - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view text, std::string_view* rest) {
  size_t search = 0;
  for (;;) {
    size_t at = text.find(kBegin, search);
    if (at == std::string_view::npos) return std::nullopt;
    // Moving past the marker before any check means each continue makes progress. A rejected block
    // is searched again from just after its own BEGIN, so a good block inside its text can still
    // be found.
    search = at + kBegin.size();
    if (at != 0 && text[at - 1] != '\n') continue;  // BEGIN must start a line
    size_t next = 0;
    const std::string_view begin = TrimSpaces(LineAt(text, at, &next));
    // The length is tested first, because the subtractions here and below would wrap on a shorter
    // line.
    if (begin.size() < kBegin.size() + kDashes.size() || begin.substr(begin.size() - kDashes.size()) != kDashes) {
      continue;
    }
    PemBlock block;
    block.type = std::string(begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size()));
    const std::string end_line = std::string(kEnd) + block.type + std::string(kDashes);
    std::string body;
    bool closed = false;
    size_t pos = next;
    while (pos < text.size()) {
      const std::string_view line = TrimSpaces(LineAt(text, pos, &next));
      // pos moves on before the end test, so rest starts after the END line and not at it.
      pos = next;
      if (line == end_line) {
        closed = true;
        break;
      }
      if (line.rfind(kDashes, 0) == 0) break;  // another armour line: malformed
      if (line.find(':') != std::string_view::npos) continue;  // a header
      // Blanks within a line are dropped here because the decoder accepts none.
      for (char c : line) {
        if (c != ' ' && c != '\t') body += c;
      }
    }
    if (!closed) continue;
    auto bytes = PemBase64Decode(body);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    // rest is set on success alone; the caller's value is unchanged when nothing is found.
    if (rest) *rest = text.substr(pos);
    return block;
  }
}

std::string EncodePem(std::string_view type, ByteSpan bytes) {
  std::string b64;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The last group may hold one or two bytes; one byte gives two '=' and two bytes give one.
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (n > 1) v |= uint32_t(bytes[i + 1]) << 8;
    if (n > 2) v |= bytes[i + 2];
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    b64 += n > 2 ? kAlphabet[v & 63] : '=';
  }
  std::string out = std::string(kBegin) + std::string(type) + std::string(kDashes) + "\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += std::string(kEnd) + std::string(type) + std::string(kDashes) + "\n";
  return out;
}

}  // namespace quorlane::tlsengine
