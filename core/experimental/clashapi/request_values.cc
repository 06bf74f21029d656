/*
 * Converts raw request input into checked values. Bad input never throws here: DecodeSegment falls
 * back to the raw text, ParseUUID to the all-zero ID, and ValidConfigPatch to false.
 */
#include "core/experimental/clashapi/request_values.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <nlohmann/json.hpp>

namespace quorlane::clashapi {
namespace {

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodeSegment(std::string_view segment) {
  auto view = boost::urls::make_pct_string_view(segment);
  if (!view) return std::string(segment);
  return std::string(view->decode());
}

std::array<uint8_t, 16> ParseUUID(std::string_view text) {
  std::string compact;
  // The dashed form has 36 characters. Dropping the dashes at 8, 13, 18 and 23 leaves 32, so both
  // forms share the digit loop.
  if (text.size() == 36) {
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return {};
    for (size_t i = 0; i < text.size(); ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) compact.push_back(text[i]);
    // text now views compact, which is declared outside this block so that it outlives the loop
    // below.
    text = compact;
  }
  if (text.size() != 32) return {};
  std::array<uint8_t, 16> id{};
  for (size_t i = 0; i < 16; ++i) {
    int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return {};
    // Two hex digits make one byte, high digit first: "a7" gives 10 << 4 | 7 = 167.
    id[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return id;
}

bool ValidConfigPatch(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  // Lets an absent or null member pass, so check only sees a real value.
  auto kind_ok = [&](const char* key, auto check) {
    auto it = body.find(key);
    return it == body.end() || it->is_null() || check(*it);
  };
  // Tests the JSON kind, not the value: 7890 passes, while 7890.0 and "7890" fail.
  auto integer = [](const nlohmann::json& v) { return v.is_number_integer(); };
  auto boolean = [](const nlohmann::json& v) { return v.is_boolean(); };
  auto text = [](const nlohmann::json& v) { return v.is_string(); };
  auto texts = [](const nlohmann::json& v) {
    if (!v.is_array()) return false;
    for (const auto& item : v)
      if (!item.is_string() && !item.is_null()) return false;
    return true;
  };
  for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"})
    if (!kind_ok(key, integer)) return false;
  return kind_ok("allow-lan", boolean) && kind_ok("ipv6", boolean) && kind_ok("bind-address", text) &&
         kind_ok("mode", text) && kind_ok("log-level", text) && kind_ok("mode-list", texts) &&
         kind_ok("tun", [](const nlohmann::json& v) { return v.is_object(); });
}

}  // namespace quorlane::clashapi
