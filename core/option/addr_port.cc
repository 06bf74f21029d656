/*
 * Converts between an address with a port and its text form, refusing text whose brackets do not
 * match the address family; the JSON reader goes through the same parser.
 */
#include "core/option/addr_port.h"

#include <charconv>

#include "core/option/codec_util.h"

namespace quorlane::option {

std::string AddrPortValue::String() const {
  std::string host = addr.to_string();
  // Without brackets, 2001:db8::1 with port 443 would read as 2001:db8::1:443, itself a valid IPv6
  // address.
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

Result<AddrPortValue> ParseAddrPort(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return Error::New("invalid address and port \"" + std::string(text) + "\": " + std::string(why));
  };
  // The last colon is the separator, since an IPv6 host has colons of its own.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid("missing port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto addr = ParseAddress(host);
  if (!addr.ok()) return invalid("bad address");
  if (addr->is_v6() != bracketed)
    return invalid(bracketed ? "brackets around an IPv4 address" : "IPv6 address without brackets");
  unsigned value = 0;
  // from_chars takes no sign or leading blank and stops at the first non-digit, so the end check
  // refuses "443x"; 65536 parses and falls to the range check.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return invalid("bad port");
  return AddrPortValue{*addr, static_cast<uint16_t>(value)};
}

}  // namespace quorlane::option

namespace quorlane::json {

Error Codec<option::AddrPortValue>::Read(const Value& v, option::AddrPortValue& out, DecodeState& state) {
  if (v.is_null()) return {};
  std::string text;
  if (Error e = option::ReadText(v, text, state)) return e;
  auto parsed = option::ParseAddrPort(text);
  if (!parsed.ok()) return parsed.error();
  out = *parsed;
  return {};
}

}  // namespace quorlane::json
