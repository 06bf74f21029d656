/*
 * Converts clear text to sealed hexadecimal text and back, and applies the same conversion to the
 * password members inside a JSON patch. SealValue and OpenValue do the conversion: machine-scope
 * protection and then hex on the way in, the reverse on the way out. SealPatchPasswords and
 * OpenPatchPasswords pass jsontext::EditMembers a callback that picks members by name and returns
 * a new name and value for them, so the second must undo exactly what the first wrote.
 */
#include "helper/state_seal.h"

#include "helper/json_text.h"
#include "helper/text_format.h"
#include "platform/data_protection.h"

namespace corvane {
namespace {

using quorlane::Error;
using quorlane::Result;

constexpr std::string_view kPasswordName = "password";
constexpr std::string_view kSealedSuffix = "_dpapi";
constexpr std::string_view kSealedPasswordName = "password_dpapi";

std::string ToHex(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would shift to an index before the table. Byte 0xe9
  // gives indexes 14 and 9, so "e9".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

Result<std::string> FromHex(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Refused first, so that index 2 * i + 1 below stays inside the text. Empty text passes and
  // gives empty bytes.
  if (hex.size() % 2) return Error::New("odd length hex string");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::New("invalid hex byte " + Quoted(hex.substr(2 * i, 2)));
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A member name as written with `suffix` added inside its closing quote.
std::string WithSuffix(std::string_view raw_name, std::string_view suffix) {
  // The raw name still has its quotes, so its last character is dropped and put back after the
  // suffix. The spelling before it is kept.
  std::string out(raw_name.substr(0, raw_name.size() - 1));
  out += suffix;
  out += '"';
  return out;
}

}  // namespace

// Only `key` is folded, and only its ASCII letters, so `lower_name` must be given in lower case to
// match.
bool StateKeyIs(std::string_view key, std::string_view lower_name) {
  if (key.size() != lower_name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != lower_name[i]) return false;
  }
  return true;
}

Result<std::string> SealValue(std::string_view plain) {
  auto sealed = ::platform::Protect(::platform::ProtectionScope::kMachine, plain);
  if (!sealed.ok()) return sealed.error();
  return ToHex(*sealed);
}

Result<std::string> OpenValue(std::string_view hex) {
  QL_ASSIGN_OR_RETURN(std::string blob, FromHex(hex));
  return ::platform::Unprotect(::platform::ProtectionScope::kMachine, blob);
}

Result<std::string> SealPatchPasswords(std::string_view patch) {
  if (jsontext::Validate(patch)) return std::string(patch);
  return jsontext::EditMembers(
      patch,
      [](std::string_view name, std::string_view raw_name, std::string_view raw_value) -> Result<jsontext::MemberEdit> {
        if (StateKeyIs(name, kSealedPasswordName))
          return Error::New("outbound patch holds a member named " + Quoted(name));
        if (!StateKeyIs(name, kPasswordName)) return jsontext::MemberEdit{};
        // The raw JSON text is sealed, quotes included, so a number or an object can be restored
        // as well as a string.
        QL_ASSIGN_OR_RETURN(std::string sealed, SealValue(raw_value));
        return jsontext::MemberEdit{WithSuffix(raw_name, kSealedSuffix), jsontext::Quote(sealed)};
      });
}

Result<std::string> OpenPatchPasswords(std::string_view patch) {
  if (jsontext::Validate(patch)) return std::string(patch);
  return jsontext::EditMembers(
      patch,
      [](std::string_view name, std::string_view raw_name, std::string_view raw_value) -> Result<jsontext::MemberEdit> {
        if (!StateKeyIs(name, kSealedPasswordName)) return jsontext::MemberEdit{};
        auto fail = [&](const Error& err) { return quorlane::Wrap(std::string(name), err); };
        // Hex digits need no JSON escapes, so stripping the two quotes is enough to get the text.
        if (raw_value.size() < 2 || raw_value.front() != '"') return fail(Error::New("not a sealed value"));
        auto plain = OpenValue(raw_value.substr(1, raw_value.size() - 2));
        if (!plain.ok()) return fail(plain.error());
        // The opened text goes into the patch as it is, so it has to be JSON by itself.
        if (jsontext::Validate(*plain)) return fail(Error::New("not a sealed value"));
        // Written by SealPatchPasswords, the name ends in the suffix as it
        // was added; any other spelling is rebuilt from the decoded name.
        std::string clear_name =
            raw_name.size() > kSealedSuffix.size() + 1 &&
                    raw_name.substr(raw_name.size() - kSealedSuffix.size() - 1, kSealedSuffix.size()) == kSealedSuffix
                ? std::string(raw_name.substr(0, raw_name.size() - kSealedSuffix.size() - 1)) + '"'
                : jsontext::Quote(name.substr(0, name.size() - kSealedSuffix.size()));
        // For "Password_dpapi", 16 characters with its quotes, the first 9 are kept and a closing
        // quote is added, which gives "Password" in its old letter case.
        return jsontext::MemberEdit{std::move(clear_name), std::move(*plain)};
      });
}

}  // namespace corvane
