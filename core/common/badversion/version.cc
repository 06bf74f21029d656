/*
 * Reads a version text into numbers and a suffix without reporting errors. Parse drops a leading
 * "v", cuts at dashes, hands the piece after the first dash to ReadSuffix and fills the number
 * fields from the dotted piece before it. The pieces are views into the caller's text; the suffix
 * strings in the result are copies.
 */
#include "core/common/badversion/version.h"

#include <charconv>
#include <vector>

namespace quorlane::badversion {
namespace {

// Returns at least one piece, even for empty text, so pieces[0] needs no check. Empty pieces are
// kept: "1..2" gives "1", "" and "2".
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  while (true) {
    auto at = text.find(sep);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// A signed decimal integer; anything else, overflow included, reads as 0.
int64_t ReadNumber(std::string_view piece) {
  // from_chars does not accept a plus sign, so one is removed first.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '+') return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Partly read text counts as unreadable: "12a" gives 0, not 12.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

void ReadSuffix(std::string_view suffix, ParsedVersion& out) {
  // A dot takes precedence over the known names, so "rc.2" gives the name "rc" and the number 2.
  // Finding the dot also guarantees that pieces[1] exists.
  if (suffix.find('.') != std::string_view::npos) {
    auto pieces = Split(suffix, '.');
    out.pre_release_name = std::string(pieces[0]);
    out.pre_release_number = ReadNumber(pieces[1]);
  } else if (suffix.size() >= 5 && suffix.starts_with("alpha")) {
    out.pre_release_name = "alpha";
    // "alpha3" gives 3, and a bare "alpha" gives 0.
    out.pre_release_number = ReadNumber(suffix.substr(5));
  } else if (suffix.size() >= 4 && suffix.starts_with("beta")) {
    out.pre_release_name = "beta";
    out.pre_release_number = ReadNumber(suffix.substr(4));
  } else {
    out.other_suffix = std::string(suffix);
  }
}

}  // namespace

ParsedVersion Parse(std::string_view version) {
  ParsedVersion out;
  if (version.starts_with('v')) version.remove_prefix(1);
  std::string_view numeric = version;
  if (version.find('-') != std::string_view::npos) {
    auto pieces = Split(version, '-');
    numeric = pieces[0];
    ReadSuffix(pieces[1], out);
  }
  auto numbers = Split(numeric, '.');
  int64_t* fields[] = {&out.major, &out.minor, &out.patch};
  // Missing parts keep their zero, so "1.14" has patch 0; a fourth number is ignored.
  for (std::size_t i = 0; i < 3 && i < numbers.size(); ++i) *fields[i] = ReadNumber(numbers[i]);
  return out;
}

}  // namespace quorlane::badversion
