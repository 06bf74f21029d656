/*
 * Encodes and decodes an address as type, address or name, and port. AddressLength and PutAddress
 * form the writing side and must agree on how each kind of address is laid out, since PutAddress
 * checks no bounds and its callers size the output with AddressLength. ReadAddress and
 * ParseAddress are the same decoder over a connection and over a span, so a change to the accepted
 * types or to the empty name rule belongs in both.
 */
#include "core/common/socks/address.h"

#include <array>
#include <cstring>
#include <string>

namespace quorlane::socks {
namespace {

uint16_t ReadPort(const std::byte* p) {
  return static_cast<uint16_t>((static_cast<unsigned>(p[0]) << 8) | static_cast<unsigned>(p[1]));
}

void PutPort(std::byte* p, uint16_t port) {
  p[0] = static_cast<std::byte>(port >> 8);
  p[1] = static_cast<std::byte>(port & 0xFF);
}

Error Malformed(std::string_view what) { return Error::New("socks5: " + std::string(what)); }

}  // namespace

size_t AddressLength(const network::Socksaddr& addr) {
  // An 11-byte name takes 1 + 1 + 11 + 2 = 15 bytes. The limit of 255 comes from the one-byte
  // length field.
  if (addr.IsFqdn()) return addr.Fqdn().size() > 255 ? 0 : 1 + 1 + addr.Fqdn().size() + 2;
  if (addr.IsIPv4()) return 1 + 4 + 2;
  // Whatever is neither a name nor IPv4 is sized as IPv6, to match the last branch of PutAddress.
  return 1 + 16 + 2;
}

void PutAddress(std::byte* out, const network::Socksaddr& addr) {
  if (addr.IsFqdn()) {
    const std::string& name = addr.Fqdn();
    out[0] = std::byte{kAddrDomain};
    // The size is cut to one byte, so callers must have turned away a longer name by then.
    out[1] = static_cast<std::byte>(name.size());
    std::memcpy(out + 2, name.data(), name.size());
    PutPort(out + 2 + name.size(), addr.Port());
  } else if (addr.IsIPv4()) {
    // Unmapped first, because to_v4 throws on an address held in IPv6 form.
    auto bytes = addr.Unmap().Addr().to_v4().to_bytes();
    out[0] = std::byte{kAddrIPv4};
    std::memcpy(out + 1, bytes.data(), 4);
    PutPort(out + 5, addr.Port());
  } else {
    std::array<unsigned char, 16> bytes{};
    // An address that is not an IP is written as sixteen zero bytes, which keeps the length
    // AddressLength announced.
    if (addr.IsIP()) bytes = addr.Addr().to_v6().to_bytes();
    out[0] = std::byte{kAddrIPv6};
    std::memcpy(out + 1, bytes.data(), 16);
    PutPort(out + 17, addr.Port());
  }
}

network::Task<Result<network::Socksaddr>> ReadAddress(network::BufferedConn& conn) {
  auto type = co_await conn.ReadByte();
  if (!type) co_return type.error();
  // The longest body is a name of 255 bytes plus 2 for the port, 257 in all, so each first() below
  // stays in range.
  std::array<std::byte, 258> raw{};
  switch (*type) {
    case kAddrIPv4: {
      if (Error e = co_await conn.ReadFull(std::span(raw).first(6))) co_return e;
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), raw.data(), 4);
      co_return network::Socksaddr(boost::asio::ip::address_v4(b), ReadPort(raw.data() + 4));
    }
    case kAddrIPv6: {
      if (Error e = co_await conn.ReadFull(std::span(raw).first(18))) co_return e;
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), raw.data(), 16);
      co_return network::Socksaddr(boost::asio::ip::address_v6(b), ReadPort(raw.data() + 16));
    }
    case kAddrDomain: {
      auto len = co_await conn.ReadByte();
      if (!len) co_return len.error();
      if (*len == 0) co_return Malformed("empty domain name");
      // Name and port come in one read: for a length of 11, 13 bytes arrive and the port starts at
      // index 11.
      if (Error e = co_await conn.ReadFull(std::span(raw).first(*len + 2u))) co_return e;
      std::string_view name(reinterpret_cast<const char*>(raw.data()), *len);
      co_return network::Socksaddr::FromHost(name, ReadPort(raw.data() + *len));
    }
    default:
      co_return Malformed("unknown address type " + std::to_string(*type));
  }
}

// `consumed` is set only once the whole address is present; a malformed or short one leaves it as
// the caller had it.
Result<network::Socksaddr> ParseAddress(std::span<const std::byte> data, size_t& consumed) {
  if (data.empty()) return Malformed("short address");
  auto type = static_cast<uint8_t>(data[0]);
  if (type == kAddrIPv4) {
    if (data.size() < 7) return Malformed("short address");
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), data.data() + 1, 4);
    consumed = 7;
    return network::Socksaddr(boost::asio::ip::address_v4(b), ReadPort(data.data() + 5));
  }
  if (type == kAddrIPv6) {
    if (data.size() < 19) return Malformed("short address");
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), data.data() + 1, 16);
    consumed = 19;
    return network::Socksaddr(boost::asio::ip::address_v6(b), ReadPort(data.data() + 17));
  }
  if (type == kAddrDomain) {
    if (data.size() < 2) return Malformed("short address");
    size_t len = static_cast<uint8_t>(data[1]);
    if (len == 0) return Malformed("empty domain name");
    // A length byte of 11 needs 2 + 11 + 2 = 15 bytes. Bytes beyond that are left to the caller.
    if (data.size() < 2 + len + 2) return Malformed("short address");
    consumed = 2 + len + 2;
    std::string_view name(reinterpret_cast<const char*>(data.data() + 2), len);
    return network::Socksaddr::FromHost(name, ReadPort(data.data() + 2 + len));
  }
  return Malformed("unknown address type " + std::to_string(type));
}

}  // namespace quorlane::socks
