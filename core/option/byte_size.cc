/*
 * Reads sizes and rates from a number or from digits with a unit, and writes them back in the form
 * they came in. ParseSized does the arithmetic for both types and takes the unit table as a lookup
 * function. The readers keep the unit text beside the product, and the writers look that text up
 * again to divide the product back.
 */
#include "core/option/byte_size.h"

#include <array>

#include "core/option/codec_util.h"

namespace quorlane::option {
namespace {

struct Unit {
  std::string_view name;
  uint64_t factor;
};

constexpr uint64_t P10(int n) { return n == 0 ? 1 : 10 * P10(n - 1); }
constexpr uint64_t P2(int n) { return uint64_t{1} << n; }

// Names are in lower case because MemoryUnit lowers its input first. No table has an empty name,
// so the text "64" is refused although the number 64 is accepted.
constexpr Unit kMemoryUnits[] = {
    {"b", 1},      {"k", P2(10)},  {"kb", P2(10)}, {"m", P2(20)},  {"mb", P2(20)}, {"g", P2(30)},  {"gb", P2(30)},
    {"t", P2(40)}, {"tb", P2(40)}, {"p", P2(50)},  {"pb", P2(50)}, {"e", P2(60)},  {"eb", P2(60)},
};

// Factors are bytes per second, so bit units are divided by eight: 1 Kbps is 1000 / 8 = 125, and
// "100 Mbps" gives 12500000.
constexpr Unit kRateUnits[] = {
    {"Bps", 1},        {"Kbps", 125},           {"KBps", P10(3)},  {"Mbps", 125 * P10(3)},
    {"MBps", P10(6)},  {"Gbps", 125 * P10(6)},  {"GBps", P10(9)},  {"Tbps", 125 * P10(9)},
    {"TBps", P10(12)}, {"Pbps", 125 * P10(12)}, {"PBps", P10(15)}, {"Ebps", 125 * P10(15)},
    {"EBps", P10(18)},
};

constexpr Unit kGeneralUnits[] = {
    {"b", 1},        {"k", P10(3)},   {"kb", P10(3)},  {"ki", P2(10)},  {"kib", P2(10)},
    {"m", P10(6)},   {"mb", P10(6)},  {"mi", P2(20)},  {"mib", P2(20)}, {"g", P10(9)},
    {"gb", P10(9)},  {"gi", P2(30)},  {"gib", P2(30)}, {"t", P10(12)},  {"tb", P10(12)},
    {"ti", P2(40)},  {"tib", P2(40)}, {"p", P10(15)},  {"pb", P10(15)}, {"pi", P2(50)},
    {"pib", P2(50)}, {"e", P10(18)},  {"eb", P10(18)}, {"ei", P2(60)},  {"eib", P2(60)},
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <size_t N>
std::optional<uint64_t> Lookup(const Unit (&table)[N], std::string_view name) {
  for (const auto& u : table)
    if (u.name == name) return u.factor;
  return std::nullopt;
}

using UnitLookup = std::optional<uint64_t> (*)(std::string_view);

// Digits, then a unit found by `lookup`; the product must fit 64 bits.
Result<uint64_t> ParseSized(std::string_view text, UnitLookup lookup) {
  // Digits must come first, so a sign or a leading blank is an invalid format.
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0) return Error::New("invalid format: " + std::string(text));
  std::string_view digits = text.substr(0, n);
  uint64_t value = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. After
    // 1844674407370955161 a final 5 gives exactly UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return Error::New("parse " + std::string(digits) + ": value out of range");
    value = value * 10 + d;
  }
  std::string_view rest = text.substr(n);
  auto factor = lookup(rest);
  if (!factor) return Error::New("unsupported unit: " + std::string(rest));
  // Division avoids the overflow it tests for: with "eb" as 2^60 the limit is 15, so "16 eb" is
  // refused. No table holds a zero factor.
  if (value > UINT64_MAX / *factor) return Error::New("parse " + std::string(text) + ": value out of range");
  return value * *factor;
}

// Case is kept here because it carries meaning: "MBps" is eight times "Mbps".
std::optional<uint64_t> RateUnit(std::string_view unit) { return Lookup(kRateUnits, Trim(unit)); }
std::optional<uint64_t> GeneralUnit(std::string_view unit) { return Lookup(kGeneralUnits, Lower(Trim(unit))); }

// A number of bytes: a non-negative integer.
Error ReadCount(const json::Value& v, uint64_t& out, const json::DecodeState& state) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  // A signed integer is accepted when it is not negative; fractions and negative numbers end as a
  // mismatch.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return {};
  }
  return json::MismatchError(v, "uint64", state);
}

// The written form: the number, or value / unit followed by the unit text.
json::Value WriteSized(uint64_t value, const std::string& unit, std::optional<uint64_t> factor) {
  // Falls back to the plain number when the unit would not divide evenly, so no bytes are lost.
  // With 67108864 and " MB" the result is "64 MB", the blank coming from the kept unit.
  if (unit.empty() || !factor || *factor == 0 || value % *factor != 0) return json::Value(value);
  return json::Value(std::to_string(value / *factor) + unit);
}

}  // namespace

std::optional<uint64_t> MemoryUnit(std::string_view unit) { return Lookup(kMemoryUnits, Lower(Trim(unit))); }

// No name is in both tables, so the order does not change the factor. Lower-case "mbps" is in
// neither.
std::optional<uint64_t> BandwidthUnit(std::string_view unit) {
  if (auto f = RateUnit(unit)) return f;
  return GeneralUnit(unit);
}

Result<MemorySize> ParseMemorySize(std::string_view text) {
  auto bytes = ParseSized(text, MemoryUnit);
  if (!bytes.ok()) return bytes.error();
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return MemorySize{*bytes, std::string(text.substr(n))};
}

Result<BandwidthValue> ParseBandwidth(std::string_view text) {
  auto rate = ParseSized(text, RateUnit);
  if (!rate.ok()) {
    auto general = ParseSized(text, GeneralUnit);
    // When both tables fail, the error from the rate table is the one reported.
    if (!general.ok()) return rate.error();
    rate = general;
  }
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return BandwidthValue{*rate, std::string(text.substr(n))};
}

}  // namespace quorlane::option

namespace quorlane::json {

Error Codec<option::MemorySize>::Read(const Value& v, option::MemorySize& out, DecodeState& state) {
  if (v.is_null()) return {};
  if (v.is_number()) {
    uint64_t bytes = 0;
    if (Error e = option::ReadCount(v, bytes, state)) return e;
    // Clearing the unit makes a value read as a number go back out as a number.
    out = option::MemorySize{bytes, {}};
    return {};
  }
  std::string text;
  if (Error e = option::ReadText(v, text, state)) return e;
  auto parsed = option::ParseMemorySize(text);
  if (!parsed.ok()) return parsed.error();
  out = std::move(*parsed);
  return {};
}

Result<Value> Codec<option::MemorySize>::Write(const option::MemorySize& m, EncodeState&) {
  // Must use the table the value was read with: "k" is 1024 here but 1000 for a bandwidth.
  return option::WriteSized(m.bytes, m.unit, option::MemoryUnit(m.unit));
}

Error Codec<option::BandwidthValue>::Read(const Value& v, option::BandwidthValue& out, DecodeState& state) {
  if (v.is_null()) return {};
  if (v.is_number()) {
    uint64_t rate = 0;
    if (Error e = option::ReadCount(v, rate, state)) return e;
    out = option::BandwidthValue{rate, {}};
    return {};
  }
  std::string text;
  if (Error e = option::ReadText(v, text, state)) return e;
  auto parsed = option::ParseBandwidth(text);
  if (!parsed.ok()) return parsed.error();
  out = std::move(*parsed);
  return {};
}

Result<Value> Codec<option::BandwidthValue>::Write(const option::BandwidthValue& b, EncodeState&) {
  return option::WriteSized(b.bytes_per_second, b.unit, option::BandwidthUnit(b.unit));
}

}  // namespace quorlane::json
