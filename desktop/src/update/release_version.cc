/*
 * Parses version text into its parts and ranks two parsed versions. Parsing works from the end
 * inwards: the text after the first "+" is taken off, then the text after the first remaining "-",
 * and what is left must be three dot-separated numbers. The comparison relies on the parser having
 * refused empty identifiers and leading zeros.
 */
#include "desktop/src/update/release_version.h"

#include <charconv>

namespace tamrik {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IdentifierChars(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Refuses leading zeros, so "0" passes and "01" does not. A number too large for the type makes
// from_chars report an error and gives nothing.
std::optional<unsigned long long> Number(std::string_view s) {
  if (!AllDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty part;
// the callers refuse these. The parts are views into `s` and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (true) {
    const size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// Numeric identifiers are compared as text, so their length cannot overflow a number. Without
// leading zeros the longer one is larger: "9" against "10" has sizes 1 and 2 and gives -1.
int ComparePreIdentifier(const std::string& a, const std::string& b) {
  const bool a_num = AllDigits(a), b_num = AllDigits(b);
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  }
  if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers rank lower
  return a.compare(b);
}

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

std::optional<ReleaseVersion> ParseReleaseVersion(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  ReleaseVersion v;
  // The metadata goes first because it may itself hold a "-", as in "1.2.3+a-b", which would
  // otherwise be read as the start of a pre-release.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (std::string_view id : Split(build, '.')) {
      if (!IdentifierChars(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : Split(text.substr(dash + 1), '.')) {
      if (!IdentifierChars(id) || (AllDigits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = Split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = Number(core[0]), minor = Number(core[1]), patch = Number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int CompareReleaseVersions(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (const int c = ComparePreIdentifier(a.pre[i], b.pre[i])) return Sign(c);
  }
  // All shared identifiers are equal here, so the longer list ranks higher: "1.2.3-rc" is below
  // "1.2.3-rc.1".
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return Sign(a.build.compare(b.build));
}

}  // namespace tamrik
