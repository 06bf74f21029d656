/*
 * Checks data against a minisign signature and public key with libsodium. FileText brings either
 * input to the plain text of its file, and Lines and Base64 take that apart. ParseMinisignKey
 * yields the key that VerifyMinisign needs. Verification goes from the form of the file to the key
 * id, then the signature over the data, and last the global signature over the trusted comment;
 * the first failure ends it with an error.
 */
#include "desktop/src/update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tamrik {
namespace {

using quorlane::Error;

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Both layouts start with two algorithm bytes and an eight-byte key id. A 64-byte signature then
// makes 74 bytes, and a 32-byte key makes 42.
constexpr size_t kSignatureBytes = 2 + 8 + 64;
constexpr size_t kKeyBytes = 2 + 8 + 32;

bool SodiumReady() {
  // The static runs the initialisation once, even with several threads calling. sodium_init
  // returns 1 when the library was already set up, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> Base64(std::string_view text) {
  // Four characters decode to three bytes, and the extra three cover a remainder: the 56
  // characters of a 42-byte key get a buffer of 45.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops at a character it cannot
  // decode. Comparing `end` with the end of the text is what rejects trailing garbage; the listed
  // whitespace is skipped.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two lines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

// A signature or key file's text: as given, or decoded from base64.
std::optional<std::string> FileText(std::string_view given) {
  if (given.substr(0, kUntrusted.size()) == kUntrusted) return std::string(given);
  auto decoded = Base64(given);
  if (!decoded) return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  if (std::string_view(text).substr(0, kUntrusted.size()) != kUntrusted) return std::nullopt;
  return text;
}

}  // namespace

quorlane::Result<MinisignKey> ParseMinisignKey(std::string_view setting) {
  if (setting.empty()) return Error::New("no update signing key is set in this build");
  std::optional<std::vector<std::uint8_t>> raw;
  if (auto text = FileText(setting)) {
    const auto lines = Lines(*text);
    // The first line is the comment and the second the key. With fewer lines `raw` stays empty and
    // the check below refuses the setting.
    if (lines.size() >= 2) raw = Base64(lines[1]);
  } else {
    // A bare key line ends up here: it may decode as base64, but the result does not begin with
    // the comment prefix, so FileText gives nothing.
    raw = Base64(setting);
  }
  if (!raw || raw->size() != kKeyBytes || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return Error::New("the update signing key is not a minisign public key");
  }
  MinisignKey key;
  // Bytes 2 to 9 are the key id and 10 to 41 the key; the size check above is what keeps these
  // ranges within `raw`.
  std::copy(raw->begin() + 2, raw->begin() + 10, key.id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

quorlane::Error VerifyMinisign(std::span<const std::uint8_t> data, std::string_view signature,
                               const MinisignKey& key) {
  if (!SodiumReady()) return Error::New("signature check: libsodium cannot start");
  if (signature.empty()) return Error::New("the package has no signature");
  const auto text = FileText(signature);
  if (!text) return Error::New("the signature is not a minisign signature file");
  const auto lines = Lines(*text);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature.
  if (lines.size() < 4 || lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return Error::New("the signature is not a minisign signature file");
  }
  const auto sig = Base64(lines[1]);
  const auto global = Base64(lines[3]);
  if (!sig || sig->size() != kSignatureBytes || !global || global->size() != crypto_sign_BYTES) {
    return Error::New("the signature is not a minisign signature file");
  }
  // "ED" signs a 64-byte BLAKE2b hash of the data and "Ed" the data itself, so the two letters
  // choose what is verified below.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) {
    return Error::New("the signature uses an unknown algorithm");
  }
  // The id proves nothing by itself. It tells a package signed with a different key apart from one
  // whose signature fails to match.
  if (!std::equal(key.id.begin(), key.id.end(), sig->begin() + 2)) {
    return Error::New("the package is signed with another key");
  }
  // Skips the two algorithm bytes and the eight of the key id.
  const std::uint8_t* ed = sig->data() + 10;
  int bad;
  if (prehashed) {
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof(digest), data.data(), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(ed, digest, sizeof(digest), key.key.data());
  } else {
    bad = crypto_sign_verify_detached(ed, data.data(), data.size(), key.key.data());
  }
  if (bad) return Error::New("the package's signature does not match");
  // The trusted comment is covered by the global signature, with the
  // signature itself in front of it.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The signed message is the 64 signature bytes followed by the comment without its prefix, so a
  // 20-character comment gives 84 bytes. This binds the comment to this one signature: moved to
  // another, it fails.
  std::vector<std::uint8_t> signed_comment(ed, ed + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data())) {
    return Error::New("the signature's trusted comment does not match");
  }
  return {};
}

}  // namespace tamrik
