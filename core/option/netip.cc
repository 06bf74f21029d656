/*
 * Parses and prints IP addresses and prefixes, and builds the JSON codecs on top of that.
 * ParsePrefix relies on ParseAddress for the part before the slash, and the codecs turn their
 * errors into decode errors. A JSON null leaves the target as it was.
 */
#include "core/option/netip.h"

#include "core/option/codec_util.h"

namespace quorlane::option {

std::string Prefix::String() const { return addr.to_string() + "/" + std::to_string(bits); }

Result<Address> ParseAddress(std::string_view text) {
  // The parser reads a C string: an embedded NUL would cut the text short.
  if (text.empty() || text.find('\0') != std::string_view::npos || text.size() > 128)
    return Error::New("ParseAddr(\"" + std::string(text.substr(0, 128)) + "\"): unable to parse IP");
  boost::system::error_code ec;
  // The overload with an error code reports bad text through ec instead of throwing.
  Address addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return Error::New("ParseAddr(\"" + std::string(text) + "\"): unable to parse IP");
  return addr;
}

// Gives 32 bits for IPv4 and 128 for IPv6. The zone is cleared, so fe80::1%1 yields fe80::1/128.
Prefix HostPrefix(const Address& addr) {
  Address plain = addr;
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    v6.scope_id(0);
    plain = v6;
  }
  return Prefix{plain, addr.is_v4() ? 32 : 128};
}

Result<Prefix> ParsePrefix(std::string_view text) {
  std::string quoted = "netip.ParsePrefix(\"" + std::string(text.substr(0, 128)) + "\"): ";
  // Splits at the last slash; an earlier one stays in the host part, which then fails to parse as
  // an address.
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Error::New(quoted + "no '/'");
  std::string_view host = text.substr(0, slash);
  std::string_view bits_text = text.substr(slash + 1);
  // Must be tested here, since ParseAddress itself accepts an IPv6 zone.
  if (host.find('%') != std::string_view::npos) return Error::New(quoted + "IPv6 zones cannot be present in a prefix");
  auto addr = ParseAddress(host);
  if (!addr.ok()) return Error::New(quoted + addr.error().Text());
  // At most three digits pass, which keeps std::stoi below from throwing or overflowing. "0" is
  // accepted, while "08" is refused for its leading zero.
  bool digits = !bits_text.empty() && bits_text.size() <= 3;
  for (char c : bits_text) digits = digits && c >= '0' && c <= '9';
  if (!digits || (bits_text.size() > 1 && bits_text[0] == '0'))
    return Error::New(quoted + "bad bits after slash: \"" + std::string(bits_text.substr(0, 8)) + "\"");
  int bits = std::stoi(std::string(bits_text));
  int max = addr->is_v4() ? 32 : 128;
  if (bits > max) return Error::New(quoted + "prefix length out of range");
  return Prefix{*addr, bits};
}

}  // namespace quorlane::option

namespace quorlane::json {

Error Codec<option::PrefixOrAddress>::Read(const Value& v, option::PrefixOrAddress& out, DecodeState& state) {
  if (v.is_null()) return {};
  std::string text;
  if (Error e = option::ReadText(v, text, state)) return e;
  auto prefix = option::ParsePrefix(text);
  if (prefix.ok()) {
    out.prefix = *prefix;
    return {};
  }
  // A bare address: any zone is dropped before parsing.
  std::string_view host = text;
  size_t zone = host.find('%');
  if (zone != std::string_view::npos && host.find(':') != std::string_view::npos) host = host.substr(0, zone);
  auto addr = option::ParseAddress(host);
  // Reports the error of the prefix attempt, not that of the address attempt.
  if (!addr.ok()) return prefix.error();
  out.prefix = option::HostPrefix(*addr);
  return {};
}

Result<Value> Codec<option::PrefixOrAddress>::Write(const option::PrefixOrAddress& p, EncodeState&) {
  if (p.prefix.IsSingleIP()) return Value(p.prefix.addr.to_string());
  return Value(p.prefix.String());
}

Error Codec<option::PrefixValue>::Read(const Value& v, option::PrefixValue& out, DecodeState& state) {
  if (v.is_null()) return {};
  std::string text;
  if (Error e = option::ReadText(v, text, state)) return e;
  auto prefix = option::ParsePrefix(text);
  if (!prefix.ok()) return prefix.error();
  out.prefix = *prefix;
  return {};
}

Error Codec<option::AddressValue>::Read(const Value& v, option::AddressValue& out, DecodeState& state) {
  if (v.is_null()) return {};
  std::string text;
  if (Error e = option::ReadText(v, text, state)) return e;
  auto addr = option::ParseAddress(text);
  if (!addr.ok()) return addr.error();
  out.addr = *addr;
  return {};
}

}  // namespace quorlane::json
