/*
 * Encodes and decodes the byte layouts of the Trojan protocol: the key text, addresses, the
 * request header and the header of each UDP frame. Writers work on raw memory without bounds
 * checks, so a caller first gets the size from AddressLength, reserves the room and then calls a
 * Put function. Readers go the other way: ScanAddress is repeated on growing input until the field
 * is complete, and DecodeAddress then parses exactly that field.
 */
#include "core/protocol/trojan/wire/codec.h"

#include <openssl/sha.h>

#include <cstring>
#include <string>

namespace quorlane::trojan {

// Writes the SHA-224 digest as lowercase hex, high nibble first: 28 bytes become 56 characters,
// and a byte 0xA7 becomes "a7".
KeyBytes Key(std::string_view password) {
  unsigned char digest[SHA224_DIGEST_LENGTH];
  SHA224(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  KeyBytes key;
  for (size_t i = 0; i < SHA224_DIGEST_LENGTH; ++i) {
    key[2 * i] = static_cast<std::byte>(kHex[digest[i] >> 4]);
    key[2 * i + 1] = static_cast<std::byte>(kHex[digest[i] & 0x0F]);
  }
  return key;
}

// Counts type byte, body and two port bytes: 1+4+2 for IPv4, 1+16+2 for IPv6. A name adds a length
// byte, so "example.com" takes 4+11 = 15. That single length byte is why names stop at 255.
Result<size_t> AddressLength(const network::Socksaddr& addr) {
  if (addr.IsIP()) return addr.Addr().is_v4() ? size_t{7} : size_t{19};
  if (addr.IsFqdn()) {
    if (addr.Fqdn().size() > 255) return Error::New("fqdn too long");
    return 4 + addr.Fqdn().size();
  }
  return Error::New("unsupported address");
}

// Needs AddressLength(addr) bytes at out, and an address that function accepted: the last branch
// takes anything that is not an IP as a name.
void PutAddress(std::byte* out, const network::Socksaddr& addr) {
  if (addr.IsIP() && addr.Addr().is_v4()) {
    out[0] = std::byte{kAddrIPv4};
    auto bytes = addr.Addr().to_v4().to_bytes();
    std::memcpy(out + 1, bytes.data(), 4);
    out += 5;
  } else if (addr.IsIP()) {
    out[0] = std::byte{kAddrIPv6};
    auto bytes = addr.Addr().to_v6().to_bytes();
    std::memcpy(out + 1, bytes.data(), 16);
    out += 17;
  } else {
    const std::string& name = addr.Fqdn();
    out[0] = std::byte{kAddrFqdn};
    out[1] = static_cast<std::byte>(name.size());
    std::memcpy(out + 2, name.data(), name.size());
    out += 2 + name.size();
  }
  // The port goes high byte first: 443 is written as 01 BB.
  out[0] = static_cast<std::byte>(addr.Port() >> 8);
  out[1] = static_cast<std::byte>(addr.Port() & 0xFF);
}

// Reports how many bytes the field needs in total so far, never more than its real length, so a
// caller can read up to that count without taking payload. For "example.com" the answers are 1, 2,
// 13 and then 15. Short input is not an error; only an unknown type is.
Result<AddressScan> ScanAddress(std::span<const std::byte> data) {
  if (data.empty()) return AddressScan{1, false, "read address type"};
  auto type = static_cast<uint8_t>(data[0]);
  size_t body = 0;
  const char* body_name = nullptr;
  switch (type) {
    case kAddrIPv4:
      body = 4;
      body_name = "read ipv4 address";
      break;
    case kAddrIPv6:
      body = 16;
      body_name = "read ipv6 address";
      break;
    case kAddrFqdn:
      if (data.size() < 2) return AddressScan{2, false, "read fqdn"};
      body = 1 + static_cast<uint8_t>(data[1]);
      body_name = "read fqdn";
      break;
    default:
      return Error::New("unknown address family: " + std::to_string(type));
  }
  if (data.size() < 1 + body) return AddressScan{1 + body, false, body_name};
  if (data.size() < 3 + body) return AddressScan{3 + body, false, "read port"};
  return AddressScan{3 + body, true, nullptr};
}

// Expects one complete field as measured by ScanAddress, with nothing after it, because the port
// is taken from the last two bytes. Unknown types must be rejected before, as the default branch
// reads them as a name.
network::Socksaddr DecodeAddress(std::span<const std::byte> field) {
  const auto* p = reinterpret_cast<const unsigned char*>(field.data());
  size_t n = field.size();
  uint16_t port = static_cast<uint16_t>(p[n - 2] << 8 | p[n - 1]);
  switch (p[0]) {
    case kAddrIPv4: {
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), p + 1, 4);
      return network::Socksaddr(boost::asio::ip::address_v4(b), port);
    }
    case kAddrIPv6: {
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), p + 1, 16);
      return network::Socksaddr(boost::asio::ip::address_v6(b), port).Unmap();
    }
    default:
      return network::Socksaddr::FromHost(std::string_view(reinterpret_cast<const char*>(p + 2), p[1]), port).Unmap();
  }
}

// Fills the key length plus 5 plus address_length bytes: 68 for an IPv4 destination.
// address_length must be AddressLength(addr), or the closing CRLF lands in the wrong place.
void PutRequestHeader(std::byte* out, const KeyBytes& key, uint8_t command, const network::Socksaddr& addr,
                      size_t address_length) {
  std::memcpy(out, key.data(), kKeyLength);
  out += kKeyLength;
  out[0] = std::byte{'\r'};
  out[1] = std::byte{'\n'};
  out[2] = std::byte{command};
  PutAddress(out + 3, addr);
  out += 3 + address_length;
  out[0] = std::byte{'\r'};
  out[1] = std::byte{'\n'};
}

// Takes address_length + 4 bytes. The payload length is big-endian, so 1400 becomes 05 78, and a
// frame carries at most 65535 bytes.
void PutFrameHeader(std::byte* out, const network::Socksaddr& addr, size_t address_length, uint16_t length) {
  PutAddress(out, addr);
  out += address_length;
  out[0] = static_cast<std::byte>(length >> 8);
  out[1] = static_cast<std::byte>(length & 0xFF);
  out[2] = std::byte{'\r'};
  out[3] = std::byte{'\n'};
}

}  // namespace quorlane::trojan
