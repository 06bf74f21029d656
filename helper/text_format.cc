/*
 * Builds the text forms used in messages. PlainValue walks a JSON value and calls itself for the
 * elements of lists and objects, leaving floating-point numbers to FloatPlain, while Quoted hands
 * its text on to the common quoting.
 */
#include "helper/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/common/quote.h"

namespace corvane {
namespace {

std::string FloatPlain(double f) {
  // Shortest form; exponent form for very small or large magnitudes.
  double a = std::fabs(f);
  // Zero is kept out of the exponent form, so it prints as "0"; 0.00005 prints as "5e-05".
  bool exp = a != 0 && (a < 1e-4 || a >= 1e21);
  // Fixed form stays below 1e21, at most 21 digits before the point, so 64 bytes hold either form.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string Quoted(std::string_view s) { return quorlane::Quote(s); }

std::string PlainValue(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      return "<nil>";
    case T::boolean:
      return v.get<bool>() ? "true" : "false";
    case T::number_integer:
      return std::to_string(v.get<int64_t>());
    case T::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case T::number_float:
      return FloatPlain(v.get<double>());
    case T::string:
      return v.get<std::string>();
    case T::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(' ');
        first = false;
        out += PlainValue(e);
      }
      return out + "]";
    }
    case T::object: {
      std::string out = "map[";
      bool first = true;
      // Nested values use the same forms: {"a":[1,null]} becomes "map[a:[1 <nil>]]".
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k + ":" + PlainValue(e);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

}  // namespace corvane
