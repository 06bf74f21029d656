/*
 * Converts duration text to signed nanoseconds and back. ParseDuration takes off the sign, then
 * sums terms of number and unit; its helpers LeadingInt and LeadingFraction eat digits from the
 * front of the same view. FormatDuration goes the other way, splitting off the fraction first and
 * then seconds, minutes and hours. Both work on an unsigned magnitude and apply the sign last,
 * because the smallest int64_t has a magnitude of 2^63, which no positive int64_t can hold. The
 * JSON codec is a thin layer over the two.
 */
#include "core/option/duration.h"

#include "core/common/quote.h"
#include "core/option/codec_util.h"

namespace quorlane::option {
namespace {

// The largest magnitude accepted while parsing. Only a negative result may reach it; a positive
// one must stay one below.
constexpr uint64_t kLimit = uint64_t{1} << 63;

struct DurationUnit {
  std::string_view name;
  uint64_t ns;
};
// Names are compared whole, so "ms" never matches "m". Both code points that look like a micro
// sign are listed, since either may be typed.
constexpr DurationUnit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ULL * 1000000000},
    {"h", 3600ULL * 1000000000},
    {"d", 86400ULL * 1000000000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying so that x * 10 plus a digit cannot wrap in 64 bits. The second
    // test is still needed: 922337203685477580 passes here, yet a following 9 ends one above 2^63.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits; digits past what fits are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // The loop keeps running after overflow so that the surplus digits are consumed and the unit
    // comes next in the view.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows only with digits that were kept, so x / scale is the fraction: "25" gives x = 25 and
    // scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Digits of v / 10^prec after the point, trailing zeros dropped.
std::string Fraction(uint64_t& v, int prec) {
  // Works from the last digit and leaves the whole part in v for the caller. With v = 1500000 and
  // prec = 6, five zeros are skipped, the result is ".5" and v becomes 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : std::string();
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit, with or without a sign; "5" fails below with a
  // missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const DurationUnit* unit = nullptr;
    for (const auto& u : kUnits)
      if (u.name == name) unit = &u;
    if (!unit) return Error::New("time: unknown unit " + Quote(name) + " in duration " + Quote(orig));
    // Dividing the limit avoids an overflow in the multiplication that follows.
    if (v > kLimit / unit->ns) return invalid();
    v *= unit->ns;
    if (f > 0) {
      // f / scale < 1, so the product stays below one unit.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negates in unsigned arithmetic, so a total of 2^63 becomes the smallest int64_t without signed
  // overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (neg) u = ~u + 1;
  std::string out;
  // Below one second the largest unit with a nonzero whole part is used: 1500 ns gives "1.5µs" and
  // 300000000 ns gives "300ms".
  if (u < 1000000000) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = Fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // Leaves whole seconds in u. For 90.5 s that is 90, so the text starts as "30.5s" and becomes
    // "1m30.5s".
    std::string frac = Fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      // Hours are the largest unit written, so three days come out as "72h0m0s"; once hours
      // appear, zero minutes and seconds stay.
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace quorlane::option

namespace quorlane::json {

Error Codec<option::DurationString>::Read(const Value& v, option::DurationString& out, DecodeState& state) {
  // Null leaves the value already in out untouched, as does each error below.
  if (v.is_null()) return {};
  std::string text;
  if (Error e = option::ReadText(v, text, state)) return e;
  auto parsed = option::ParseDuration(text);
  if (!parsed.ok()) return parsed.error();
  out.value = *parsed;
  return {};
}

}  // namespace quorlane::json
