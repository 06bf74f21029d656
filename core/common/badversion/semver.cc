/*
 * Checks a version text from left to right by eating it from the front: the Take helpers shorten
 * the caller's view and report whether the piece was well formed. IsValidSemver decides at each
 * boundary which part may follow, and accepts only when nothing is left over. Numbers are not
 * converted, so their length has no limit.
 */
#include "core/common/badversion/semver.h"

namespace quorlane::badversion {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Consumes a number without a leading zero from the front of `text`.
bool TakeNumber(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && IsDigit(text[n])) ++n;
  // "0" passes; "01" and an empty run of digits fail.
  if (n == 0 || (n > 1 && text[0] == '0')) return false;
  text.remove_prefix(n);
  return true;
}

// Consumes dot-separated identifiers up to `stop` (or the end). Numeric
// identifiers must not have leading zeros when `strict_numbers` is set.
bool TakeIdentifiers(std::string_view& text, char stop, bool strict_numbers) {
  // A zero stop means the part runs to the end. Otherwise the stop character stays in text for the
  // caller to test.
  std::size_t end = stop ? text.find(stop) : std::string_view::npos;
  std::string_view part = text.substr(0, end);
  text.remove_prefix(part.size());
  while (true) {
    std::size_t dot = part.find('.');
    std::string_view ident = part.substr(0, dot);
    // Catches "a..b", a trailing dot and an empty part.
    if (ident.empty()) return false;
    bool numeric = true;
    for (char c : ident) {
      if (!IsIdentChar(c)) return false;
      numeric = numeric && IsDigit(c);
    }
    // In strict mode "01" is refused, while "01a" passes because the letter makes it non-numeric.
    if (strict_numbers && numeric && ident.size() > 1 && ident[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    part.remove_prefix(dot + 1);
  }
}

}  // namespace

bool IsValidSemver(std::string_view v) {
  if (!v.starts_with('v')) return false;
  v.remove_prefix(1);
  if (!TakeNumber(v)) return false;
  if (v.empty()) return true;
  if (v.front() != '.') return false;
  v.remove_prefix(1);
  if (!TakeNumber(v)) return false;
  if (v.empty()) return true;
  // After two numbers only a dot may follow, so "v1.2-rc" fails here.
  if (v.front() != '.') return false;
  v.remove_prefix(1);
  if (!TakeNumber(v)) return false;
  if (!v.empty() && v.front() == '-') {
    v.remove_prefix(1);
    if (!TakeIdentifiers(v, '+', true)) return false;
  }
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!TakeIdentifiers(v, 0, false)) return false;
  }
  // Leftovers such as the "x" in "v1.2.3x" are refused here.
  return v.empty();
}

}  // namespace quorlane::badversion
