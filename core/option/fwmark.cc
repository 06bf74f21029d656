/*
 * Reads a routing mark from JSON and writes it back as hex text. Codec::Read tries the value as
 * text first and hands it to ParseMark, then falls back to a plain unsigned number. ParseMark
 * finds the base from the prefix and adds up the digits, and leaves the placing of "_" to
 * UnderscoresOK. The written form is one that ParseMark reads back to the same value.
 */
#include "core/option/fwmark.h"

#include <fmt/format.h>

#include "core/common/quote.h"
#include "core/option/codec_util.h"
#include "core/option/duration.h"

namespace quorlane::option {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than every base in use, so the single comparison in ParseMark also rejects characters
  // that are no digits.
  return 99;
}

// "_" must sit between digits (a base prefix counts as a digit).
bool UnderscoresOK(std::string_view s) {
  // The kind of the last character seen: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && std::string_view("bBoOxX").find(s[1]) != std::string_view::npos) {
    i = 2;
    // Lets an underscore follow the prefix, so "0x_ff" is accepted, while "_1", "1__2" and "1_"
    // are not.
    saw = '0';
    hex = s[1] == 'x' || s[1] == 'X';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && DigitValue(c) < 16)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<uint32_t> ParseMark(std::string_view text) {
  auto fail = [&](const char* why) { return Error::New("parse mark " + Quote(text.substr(0, 64)) + ": " + why); };
  std::string_view s = text;
  if (s.empty()) return fail("invalid syntax");
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone is therefore read as octal and
    // fails on the "x", and "0" alone gives 0 with no digits left.
    char p = s.size() >= 3 ? s[1] : '\0';
    if (p == 'x' || p == 'X') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t value = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= static_cast<int>(base)) return fail("invalid syntax");
    value = value * base + static_cast<unsigned>(d);
    // Checked after each digit, so the value stays within 32 bits before the next multiplication
    // and the 64-bit sum cannot wrap.
    if (value > UINT32_MAX) return fail("value out of range");
  }
  // Needs the full text, because s has lost the prefix that counts as a digit.
  if (underscores && !UnderscoresOK(text)) return fail("invalid syntax");
  return static_cast<uint32_t>(value);
}

}  // namespace quorlane::option

namespace quorlane::json {

Error Codec<option::FwMark>::Read(const Value& v, option::FwMark& out, DecodeState& state) {
  if (v.is_null()) return {};
  std::string text;
  // Kept rather than returned, since the value may still be a number. Text that was read but is no
  // valid mark fails at once with ParseMark's error.
  Error text_error = option::ReadText(v, text, state);
  if (!text_error) {
    auto mark = option::ParseMark(text);
    if (!mark.ok()) return mark.error();
    out.value = *mark;
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) {
    out.value = static_cast<uint32_t>(v.get<uint64_t>());
    return {};
  }
  // Reached, for example, by a negative number that could not be read as text.
  return Wrap("invalid number or string mark", text_error);
}

Result<Value> Codec<option::FwMark>::Write(option::FwMark m, EncodeState&) {
  return Value(fmt::format("0x{:x}", m.value));
}

}  // namespace quorlane::json
