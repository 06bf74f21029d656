/*
 * Holds the byte and text formats the protocol code builds on: the frame header, the password
 * hash, key=value settings and the padding scheme. A scheme is itself written as settings text, so
 * PaddingScheme::Parse runs ParseSettings first and then turns each numbered line into a list of
 * size ranges. Sizes later draws concrete sizes from those ranges for one numbered write. Parsed
 * schemes are handed out as shared pointers to const, so several sessions can use one.
 */
#include "core/protocol/anytls/wire/frame.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

namespace quorlane::anytls {

namespace {

// "stop=8" shapes writes 0 to 7. The line for write 3 asks for a size of exactly 9 and then one
// drawn from 500 to 1000, and a "c" item puts a check mark between sizes.
constexpr std::string_view kDefaultScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

// Schemes beyond this many shaped writes are cut: a session pads a few
// of its first writes, and a scheme must not make it hold a huge table.
constexpr uint32_t kMaxShapedWrites = 1024;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

template <typename T>
bool ParseDecimal(std::string_view s, T& out) {
  s = TrimSpace(s);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole trimmed text must be consumed, so "30x", an empty text and a number too large for T
  // all fail.
  return ec == std::errc() && end == s.data() + s.size();
}

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // The high half of the byte goes first, so 0x3f becomes "3f" and the 16-byte digest gives 32
    // characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Padding sizes need no secrecy, only spread.
int DrawSize(int low, int high) {
  // One engine per thread means draws need no lock.
  thread_local std::minstd_rand engine{std::random_device{}()};
  if (low == high) return low;
  // The distribution requires its lower bound first, so a reversed range such as "400-100" is
  // drawn as 100 to 400.
  return std::uniform_int_distribution<int>(std::min(low, high), std::max(low, high))(engine);
}

}  // namespace

// Returns 0 and leaves out untouched when the header is incomplete. Numbers are big-endian: bytes
// 01 00 00 00 05 01 02 give command 1, stream 5 and length 258. Whether the payload has arrived is
// for the caller to check.
size_t ParseHeader(std::span<const std::byte> data, FrameHeader& out) {
  if (data.size() < kHeaderLength) return 0;
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
  out.command = static_cast<uint8_t>(b(0));
  out.stream = b(1) << 24 | b(2) << 16 | b(3) << 8 | b(4);
  out.length = static_cast<uint16_t>(b(5) << 8 | b(6));
  return kHeaderLength;
}

void PutHeader(std::span<std::byte, kHeaderLength> out, const FrameHeader& h) {
  out[0] = std::byte{h.command};
  out[1] = std::byte(h.stream >> 24);
  out[2] = std::byte(h.stream >> 16);
  out[3] = std::byte(h.stream >> 8);
  out[4] = std::byte(h.stream);
  out[5] = std::byte(h.length >> 8);
  out[6] = std::byte(h.length);
}

// SHA-256 writes 32 bytes straight into the result, so PasswordHash must be at least that large.
PasswordHash HashPassword(std::string_view password) {
  PasswordHash out{};
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_sha256(),
             nullptr);
  return out;
}

Settings ParseSettings(std::string_view text) {
  Settings out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c". Lines without '='
    // are skipped, and spaces or carriage returns stay in the parts.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

std::string FormatSettings(const Settings& settings) {
  std::string out;
  for (const auto& [key, value] : settings) {
    if (!out.empty()) out.push_back('\n');
    out += key;
    out.push_back('=');
    out += value;
  }
  return out;
}

// The first of several equal keys wins. The pointer refers into settings and is valid only while
// that list is unchanged.
const std::string* FindSetting(const Settings& settings, std::string_view key) {
  for (const auto& [k, v] : settings)
    if (k == key) return &v;
  return nullptr;
}

std::string_view DefaultPaddingSchemeText() { return kDefaultScheme; }

Result<std::shared_ptr<const PaddingScheme>> PaddingScheme::Parse(std::string_view text) {
  auto scheme = std::make_shared<PaddingScheme>();
  scheme->text_ = std::string(text);
  // The digest covers the exact text received, so two schemes that differ only in spacing have
  // different digests.
  scheme->md5_ = Md5Hex(text);
  Settings lines = ParseSettings(text);
  const std::string* stop = FindSetting(lines, "stop");
  int64_t stop_value = 0;
  // A missing, unreadable or negative "stop" is the one thing that refuses a scheme. Faulty lines
  // and items below are merely skipped.
  if (!stop || !ParseDecimal(*stop, stop_value) || stop_value < 0)
    return Error::New("incorrect padding scheme format");
  scheme->stop_ = static_cast<uint32_t>(std::min<int64_t>(stop_value, kMaxShapedWrites));
  scheme->packets_.resize(scheme->stop_);
  for (const auto& [key, value] : lines) {
    uint32_t packet = 0;
    // This also passes over the "stop" line itself, whose key is not a number.
    if (!ParseDecimal(key, packet) || packet >= scheme->stop_) continue;
    std::vector<Range> ranges;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = TrimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (item == "c") {
        ranges.push_back({kCheck, kCheck});
        continue;
      }
      size_t dash = item.find('-');
      int low = 0, high = 0;
      // An item that is not two bounds shapes nothing.
      if (dash == std::string_view::npos || !ParseDecimal(item.substr(0, dash), low) ||
          !ParseDecimal(item.substr(dash + 1), high))
        continue;
      ranges.push_back({low, high});
    }
    // Assignment replaces earlier ranges, so the last line for a write wins, whereas for "stop"
    // the first one does.
    scheme->packets_[packet] = std::move(ranges);
  }
  return std::shared_ptr<const PaddingScheme>(std::move(scheme));
}

const std::shared_ptr<const PaddingScheme>& PaddingScheme::Default() {
  // The result is dereferenced unchecked, so an edit to the built-in text must keep it parseable.
  static const std::shared_ptr<const PaddingScheme> scheme = *Parse(kDefaultScheme);
  return scheme;
}

// Sizes are drawn anew on each call, and a write at or beyond "stop" gets an empty list. Draws of
// zero or less are dropped, so "0-0" adds nothing.
void PaddingScheme::Sizes(uint32_t packet, std::vector<int>& out) const {
  out.clear();
  if (packet >= packets_.size()) return;
  for (const Range& r : packets_[packet]) {
    if (r.low == kCheck) {
      out.push_back(kCheck);
      continue;
    }
    int size = DrawSize(r.low, r.high);
    if (size > 0) out.push_back(size);
  }
}

}  // namespace quorlane::anytls
