#include "core/experimental/clashapi/fold.h"

#include <locale.h>
#include <wctype.h>

#include "core/common/utf8.h"

namespace quorlane::clashapi {
namespace {

constexpr char32_t kInvalid = 0xffffffff;

// The code point at `i`, advancing `i`; kInvalid for a byte that starts no
// valid sequence (one byte is consumed then).
char32_t Decode(std::string_view s, size_t& i) {
  char32_t cp = 0;
  const size_t n = Utf8SequenceLength(s, i, &cp);
  i += n ? n : 1;
  return n ? cp : kInvalid;
}

// The C library's Unicode case tables, independent of the process locale.
locale_t UnicodeCase() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Two characters fold together when their lower or their upper forms meet
// (this joins the orbits of simple case folding: "ſ", "s", "S"; "ϑ", "θ",
// "Θ").
bool FoldsTogether(char32_t x, char32_t y) {
  if (x == y) return true;
  if (x == kInvalid || y == kInvalid) return false;
  if (x < 0x80 && y < 0x80) {
    auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(x) == lower(y)) return true;
  }
  locale_t loc = UnicodeCase();
  if (!loc) return false;
  auto wx = static_cast<wint_t>(x), wy = static_cast<wint_t>(y);
  return towlower_l(wx, loc) == towlower_l(wy, loc) || towupper_l(wx, loc) == towupper_l(wy, loc);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t at_i = i, at_j = j;
    char32_t x = Decode(a, i), y = Decode(b, j);
    if (x == kInvalid || y == kInvalid) {
      if (a[at_i] != b[at_j]) return false;
      continue;
    }
    if (!FoldsTogether(x, y)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace quorlane::clashapi
