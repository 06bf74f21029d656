// Socksaddr: where a connection goes or comes from — an IP address or a
// domain name, with a port. Copying one never allocates: a domain name is
// shared, not copied.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::network {

class Socksaddr {
 public:
  using Address = boost::asio::ip::address;

  Socksaddr() = default;
  Socksaddr(Address addr, uint16_t port) : addr_(addr), has_addr_(true), port_(port) {}
  static Socksaddr FromFqdn(std::string_view fqdn, uint16_t port);
  // A text that parses as an IP address gives an IP socket address.
  static Socksaddr FromHost(std::string_view host, uint16_t port);
  template <typename Protocol>
  static Socksaddr FromEndpoint(const boost::asio::ip::basic_endpoint<Protocol>& ep) {
    return Socksaddr(ep.address(), ep.port());
  }
  // "host:port", "[v6]:port"; nothing when the text is not of that form.
  static std::optional<Socksaddr> Parse(std::string_view text);

  // Has an address or a domain name.
  bool IsValid() const { return has_addr_ || fqdn_; }
  bool IsIP() const { return has_addr_; }
  bool IsIPv4() const { return has_addr_ && (addr_.is_v4() || IsMapped()); }
  bool IsIPv6() const { return has_addr_ && addr_.is_v6() && !IsMapped(); }
  bool IsFqdn() const { return !has_addr_ && fqdn_; }

  const Address& Addr() const { return addr_; }
  const std::string& Fqdn() const;
  uint16_t Port() const { return port_; }
  Socksaddr WithPort(uint16_t port) const {
    Socksaddr out = *this;
    out.port_ = port;
    return out;
  }
  // IPv4-mapped IPv6 reduced to IPv4.
  Socksaddr Unmap() const;

  // The address in its standard text or the domain, without the port.
  std::string AddrString() const;
  // host:port with IPv6 in brackets.
  std::string String() const;

  boost::asio::ip::tcp::endpoint TcpEndpoint() const { return {addr_, port_}; }
  boost::asio::ip::udp::endpoint UdpEndpoint() const { return {addr_, port_}; }

  bool operator==(const Socksaddr& other) const;
  bool operator!=(const Socksaddr& other) const { return !(*this == other); }

 private:
  bool IsMapped() const { return addr_.is_v6() && addr_.to_v6().is_v4_mapped(); }
  Address addr_;
  bool has_addr_ = false;
  uint16_t port_ = 0;
  std::shared_ptr<const std::string> fqdn_;
};

// The standard text of an address (IPv4-mapped IPv6 kept as written).
std::string AddrText(const boost::asio::ip::address& addr);

}  // namespace quorlane::network
