#include "core/common/network/socksaddr.h"

#include <arpa/inet.h>

#include <charconv>

namespace quorlane::network {

Socksaddr Socksaddr::FromFqdn(std::string_view fqdn, uint16_t port) {
  Socksaddr out;
  out.port_ = port;
  if (!fqdn.empty()) out.fqdn_ = std::make_shared<const std::string>(fqdn);
  return out;
}

Socksaddr Socksaddr::FromHost(std::string_view host, uint16_t port) {
  // Only a plain literal is an address: a scoped IPv6 text ("fe80::1%2")
  // names an interface of this host, which a name from a peer must never
  // do. The longest plain IPv6 literal has 45 characters.
  char text[INET6_ADDRSTRLEN];
  if (host.size() < sizeof text && host.find('%') == std::string_view::npos) {
    host.copy(text, host.size());
    text[host.size()] = '\0';
    boost::asio::ip::address_v4::bytes_type v4;
    if (::inet_pton(AF_INET, text, v4.data()) == 1) return Socksaddr(boost::asio::ip::address_v4(v4), port);
    boost::asio::ip::address_v6::bytes_type v6;
    if (::inet_pton(AF_INET6, text, v6.data()) == 1) return Socksaddr(boost::asio::ip::address_v6(v6), port);
  }
  return FromFqdn(host, port);
}

std::optional<Socksaddr> Socksaddr::Parse(std::string_view text) {
  std::string_view host, port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return std::nullopt;
  return FromHost(host, static_cast<uint16_t>(port));
}

const std::string& Socksaddr::Fqdn() const {
  static const std::string empty;
  return fqdn_ && !has_addr_ ? *fqdn_ : empty;
}

Socksaddr Socksaddr::Unmap() const {
  if (!IsMapped()) return *this;
  return Socksaddr(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr_.to_v6()), port_);
}

namespace {

// Decimal digits of `value` at `out`; returns the end.
char* PutDecimal(char* out, unsigned value) {
  return std::to_chars(out, out + 5, value).ptr;
}

// The dotted form of an IPv4 address, written here: the system's
// conversion goes through a formatted print, and every connection's log
// lines carry its addresses.
size_t PutV4(char* out, const boost::asio::ip::address_v4& addr) {
  const auto bytes = addr.to_bytes();
  char* p = out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) *p++ = '.';
    p = PutDecimal(p, bytes[i]);
  }
  return static_cast<size_t>(p - out);
}

}  // namespace

std::string AddrText(const boost::asio::ip::address& addr) {
  if (!addr.is_v4()) return addr.to_string();
  char text[16];
  return std::string(text, PutV4(text, addr.to_v4()));
}

std::string Socksaddr::AddrString() const {
  if (has_addr_) return AddrText(addr_);
  return Fqdn();
}

std::string Socksaddr::String() const {
  if (has_addr_ && addr_.is_v4()) {
    char text[22];  // "255.255.255.255:65535"
    size_t n = PutV4(text, addr_.to_v4());
    text[n++] = ':';
    n = static_cast<size_t>(PutDecimal(text + n, port_) - text);
    return std::string(text, n);
  }
  std::string host = AddrString();
  if (has_addr_ && addr_.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port_);
}

bool Socksaddr::operator==(const Socksaddr& other) const {
  if (port_ != other.port_ || has_addr_ != other.has_addr_) return false;
  if (has_addr_) return addr_ == other.addr_;
  return Fqdn() == other.Fqdn();
}

}  // namespace quorlane::network
