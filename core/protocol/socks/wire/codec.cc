/*
 * Converts SOCKS4, SOCKS4a and SOCKS5 messages between bytes and structs, keeping no state from
 * one call to the next. Each parser compares lengths before it indexes, so a caller can retry the
 * same front bytes after reading more. SOCKS5 requests and replies have the same layout and go
 * through ParseAddressed5, which leaves the address itself to ParseAddress. SOCKS4 fields carry no
 * length, so ParseRequest4 searches for their NUL and sets a limit of 255 bytes itself. The
 * encoders that can refuse their input do so before writing the first byte.
 */
#include "core/protocol/socks/wire/codec.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace quorlane::socks {
namespace {

uint8_t At(std::span<const std::byte> data, size_t i) { return static_cast<uint8_t>(data[i]); }

// Borrows the bytes without checking bounds: the parsers call it only after proving that the whole
// field has arrived.
std::string_view View(std::span<const std::byte> data, size_t offset, size_t length) {
  return {reinterpret_cast<const char*>(data.data() + offset), length};
}

// The NUL-ended field starting at `offset`: its length, or npos when the
// bytes end first.
size_t FieldLength(std::span<const std::byte> data, size_t offset) {
  // An `offset` equal to the size is allowed and finds nothing; a larger one would start past the
  // end, so callers first make sure that the bytes before it are there.
  auto begin = data.begin() + static_cast<std::ptrdiff_t>(offset);
  auto end = std::find(begin, data.end(), std::byte{0});
  return end == data.end() ? std::string_view::npos : static_cast<size_t>(end - begin);
}

}  // namespace

// Needs 2 + count bytes. For example 05 02 00 02 offers two methods, sets both flags and takes 4
// bytes; 05 02 00 is still incomplete.
Result<size_t> ParseGreeting5(std::span<const std::byte> data, Greeting5& out) {
  if (data.size() < 2) return size_t{0};
  if (At(data, 0) != kVersion5) return Error::New("socks5: unexpected version " + std::to_string(At(data, 0)));
  const size_t count = At(data, 1);
  if (data.size() < 2 + count) return size_t{0};
  // The loop only ever turns flags on, so flags left in `out` by an earlier parse have to be
  // cleared first.
  out = {};
  for (size_t i = 0; i < count; ++i) {
    out.no_auth |= At(data, 2 + i) == kMethodNoAuth;
    out.password |= At(data, 2 + i) == kMethodPassword;
  }
  return 2 + count;
}

// The second length sits behind the user name, so the size is checked in stages. For 01 03 "bob"
// 02 "pw", the password length is at offset 5 and the total is 2 + 3 + 1 + 2 = 8. A wrong version
// is reported from the first byte alone.
Result<size_t> ParsePasswordRequest(std::span<const std::byte> data, PasswordRequest& out) {
  if (data.empty()) return size_t{0};
  if (At(data, 0) != kPasswordVersion) return Error::New("socks5: unsupported authentication version");
  if (data.size() < 2) return size_t{0};
  const size_t user_length = At(data, 1);
  // The extra 1 is the password's length byte, which the next statement reads.
  if (data.size() < 2 + user_length + 1) return size_t{0};
  const size_t password_length = At(data, 2 + user_length);
  const size_t total = 2 + user_length + 1 + password_length;
  if (data.size() < total) return size_t{0};
  out.user = View(data, 2, user_length);
  out.password = View(data, 3 + user_length, password_length);
  return total;
}

namespace {

// A SOCKS5 request or reply: version, one code byte, a reserved byte and an
// address. The address's own length is known from its first bytes; a short
// one is only incomplete, a malformed one an error.
Result<size_t> ParseAddressed5(std::span<const std::byte> data, const char* version_error, uint8_t& code,
                               network::Socksaddr& address) {
  if (data.size() < 4) return size_t{0};
  if (At(data, 0) != kVersion5) return Error::New(version_error + std::to_string(At(data, 0)));
  const uint8_t type = At(data, 3);
  // Counts from the version byte: an IPv4 message takes 10 bytes, an IPv6 one 22, and the 11-byte
  // name "example.com" takes 3 + 2 + 11 + 2 = 18. Zero means that the type is unknown.
  size_t need = 0;
  switch (type) {
    case kAddrIPv4:
      need = 3 + 1 + 4 + 2;
      break;
    case kAddrIPv6:
      need = 3 + 1 + 16 + 2;
      break;
    case kAddrDomain:
      if (data.size() < 5) return size_t{0};
      need = 3 + 2 + At(data, 4) + 2;
      break;
    default:
      break;  // the address parser names the type
  }
  // Has to come before ParseAddress, because a failure there is passed on as an error and would
  // end an exchange that merely needs more bytes.
  if (need != 0 && data.size() < need) return size_t{0};
  size_t consumed = 0;
  auto parsed = ParseAddress(data.subspan(3), consumed);
  if (!parsed) return parsed.error();
  code = At(data, 1);
  address = std::move(*parsed);
  // `consumed` starts at the address type, so the three bytes ahead of it are added back.
  return 3 + consumed;
}

}  // namespace

Result<size_t> ParseRequest5(std::span<const std::byte> data, Request5& out) {
  return ParseAddressed5(data, "socks5: unexpected version ", out.command, out.destination);
}

// Reads an 8-byte head, the user ID and, for SOCKS4a, a name. With 04 01 00 50 00 00 00 01, an
// empty user ID and "a.io", the port is 0x0050 = 80, the name starts at offset 9 and the total is
// 9 + 4 + 1 = 14.
Result<size_t> ParseRequest4(std::span<const std::byte> data, Request4& out) {
  if (data.size() < 8) return size_t{0};
  if (At(data, 0) != kVersion4) return Error::New("socks4: unexpected version " + std::to_string(At(data, 0)));
  const size_t user_length = FieldLength(data, 8);
  // After 255 bytes without a NUL the next byte may still be the NUL, so the request is
  // incomplete; after 256 the field is too long for certain. Without this limit a client that
  // never sends the NUL would keep the caller reading.
  if (user_length == std::string_view::npos)
    return data.size() - 8 > 255 ? Result<size_t>(Error::New("socks4: request field too long")) : size_t{0};
  if (user_length > 255) return Error::New("socks4: request field too long");
  const auto port = static_cast<uint16_t>(At(data, 2) << 8 | At(data, 3));
  boost::asio::ip::address_v4::bytes_type ip{At(data, 4), At(data, 5), At(data, 6), At(data, 7)};
  size_t total = 8 + user_length + 1;
  network::Socksaddr destination(boost::asio::ip::address_v4(ip), port);
  if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) {
    const size_t name_length = FieldLength(data, total);
    if (name_length == std::string_view::npos)
      return data.size() - total > 255 ? Result<size_t>(Error::New("socks4: request field too long")) : size_t{0};
    if (name_length > 255) return Error::New("socks4: request field too long");
    if (name_length == 0) return Error::New("socks4: empty domain name");
    destination = network::Socksaddr::FromHost(View(data, total, name_length), port);
    total += name_length + 1;
  }
  // Nothing is stored until the name is complete too, so an incomplete or malformed request leaves
  // `out` as it was.
  out.command = At(data, 1);
  out.destination = std::move(destination);
  out.user = View(data, 8, user_length);
  return total;
}

size_t PutMethodChoice(std::span<std::byte, 2> out, uint8_t method) {
  out[0] = std::byte{kVersion5};
  out[1] = std::byte{method};
  return 2;
}

size_t PutPasswordStatus(std::span<std::byte, 2> out, bool ok) {
  out[0] = std::byte{kPasswordVersion};
  out[1] = std::byte{static_cast<uint8_t>(ok ? 0 : 1)};
  return 2;
}

size_t PutReply5(std::span<std::byte, kMaxReplyLength> out, uint8_t code, const network::Socksaddr& bound) {
  out[0] = std::byte{kVersion5};
  out[1] = std::byte{code};
  out[2] = std::byte{0};
  PutAddress(out.data() + 3, bound);
  return 3 + AddressLength(bound);
}

size_t PutReply4(std::span<std::byte, kMaxReplyLength> out, bool granted, const network::Socksaddr& bound) {
  std::fill_n(out.begin(), 8, std::byte{0});
  out[1] = std::byte{granted ? kReply4Granted : kReply4Rejected};
  if (bound.IsIPv4()) {
    out[2] = static_cast<std::byte>(bound.Port() >> 8);
    out[3] = static_cast<std::byte>(bound.Port() & 0xFF);
    auto ip = bound.Unmap().Addr().to_v4().to_bytes();
    std::memcpy(out.data() + 4, ip.data(), 4);
  }
  return 8;
}

size_t PutGreeting5(std::span<std::byte, 3> out, bool password) {
  out[0] = std::byte{kVersion5};
  out[1] = std::byte{1};
  out[2] = std::byte{password ? kMethodPassword : kMethodNoAuth};
  return 3;
}

size_t PutPasswordRequest(std::span<std::byte, kMaxPasswordRequestLength> out, std::string_view user,
                          std::string_view password) {
  // Each length travels in a single byte, so 256 would be sent as 0. The check also keeps both
  // copies inside `out`.
  if (user.size() > 255 || password.size() > 255) return 0;
  out[0] = std::byte{kPasswordVersion};
  out[1] = static_cast<std::byte>(user.size());
  std::memcpy(out.data() + 2, user.data(), user.size());
  out[2 + user.size()] = static_cast<std::byte>(password.size());
  std::memcpy(out.data() + 3 + user.size(), password.data(), password.size());
  return 3 + user.size() + password.size();
}

size_t PutRequest5(std::span<std::byte, kMaxReplyLength> out, uint8_t command, const network::Socksaddr& destination) {
  const size_t length = AddressLength(destination);
  // Tested before anything is written, so a refused destination leaves `out` untouched.
  if (length == 0) return 0;
  out[0] = std::byte{kVersion5};
  out[1] = std::byte{command};
  out[2] = std::byte{0};
  PutAddress(out.data() + 3, destination);
  return 3 + length;
}

size_t PutRequest4(std::span<std::byte, kMaxRequest4Length> out, const network::Socksaddr& destination,
                   std::string_view user) {
  const bool named = destination.IsFqdn();
  // These limits make the buffer just large enough: 8 + 255 + 1 + 255 + 1 = 520 bytes, which is
  // kMaxRequest4Length.
  if (destination.IsIPv6() || user.size() > 255 || (named && destination.Fqdn().size() > 255)) return 0;
  out[0] = std::byte{kVersion4};
  out[1] = std::byte{kCommandConnect};
  out[2] = static_cast<std::byte>(destination.Port() >> 8);
  out[3] = static_cast<std::byte>(destination.Port() & 0xFF);
  // 0.0.0.1 announces the name after the user ID.
  const auto ip = named ? boost::asio::ip::address_v4::bytes_type{0, 0, 0, 1}
                        : destination.Unmap().Addr().to_v4().to_bytes();
  std::memcpy(out.data() + 4, ip.data(), 4);
  size_t at = 8;
  std::memcpy(out.data() + at, user.data(), user.size());
  at += user.size();
  out[at++] = std::byte{0};
  if (named) {
    const std::string& name = destination.Fqdn();
    std::memcpy(out.data() + at, name.data(), name.size());
    at += name.size();
    out[at++] = std::byte{0};
  }
  return at;
}

// A refusal, kMethodNoAcceptable, comes back as an ordinary `method` value and not as an error;
// the caller has to compare it with what it offered.
Result<size_t> ParseMethodChoice(std::span<const std::byte> data, uint8_t& method) {
  if (data.size() < 2) return size_t{0};
  if (At(data, 0) != kVersion5) return Error::New("socks5: unexpected server version " + std::to_string(At(data, 0)));
  method = At(data, 1);
  return size_t{2};
}

Result<size_t> ParsePasswordStatus(std::span<const std::byte> data, bool& ok) {
  if (data.size() < 2) return size_t{0};
  ok = At(data, 1) == 0;
  return size_t{2};
}

Result<size_t> ParseReply5(std::span<const std::byte> data, Reply& out) {
  // Runs before the version check in ParseAddressed5, so a reply with both a wrong version and an
  // unknown type is reported by its type.
  if (data.size() >= 4) {
    const uint8_t type = At(data, 3);
    if (type != kAddrIPv4 && type != kAddrIPv6 && type != kAddrDomain)
      return Error::New("socks5: unknown address type in reply");
  }
  return ParseAddressed5(data, "socks5: unexpected server version ", out.code, out.bound);
}

// The code is stored as sent: success is kReply4Granted here but kReplySucceeded after
// ParseReply5, so the caller must compare by version.
Result<size_t> ParseReply4(std::span<const std::byte> data, Reply& out) {
  if (data.size() < 8) return size_t{0};
  out.code = At(data, 1);
  const auto port = static_cast<uint16_t>(At(data, 2) << 8 | At(data, 3));
  boost::asio::ip::address_v4::bytes_type ip{At(data, 4), At(data, 5), At(data, 6), At(data, 7)};
  out.bound = network::Socksaddr(boost::asio::ip::address_v4(ip), port);
  return size_t{8};
}

}  // namespace quorlane::socks
