/*
 * Turns bytes into SOCKS messages and back without any I/O. The parsers keep no state between
 * calls: each starts at the front of `data`, checks that a byte is present before it indexes it,
 * and fills its output only when the whole message is there. A caller that gets 0 must therefore
 * keep the bytes and pass them again with more behind them. Version 5 addresses are left to
 * ParseAddress and PutAddress, while version 4 has its own fixed layout with NUL-ended fields.
 */
#include "core/common/socks/codec.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace quorlane::socks {
namespace {

uint8_t At(std::span<const std::byte> data, size_t i) { return static_cast<uint8_t>(data[i]); }

std::string_view View(std::span<const std::byte> data, size_t offset, size_t length) {
  return {reinterpret_cast<const char*>(data.data() + offset), length};
}

// The NUL-ended field starting at `offset`: its length, or npos when the
// bytes end first.
size_t FieldLength(std::span<const std::byte> data, size_t offset) {
  // `offset` must not lie past the end. The callers ensure it: 8 follows a size check, and the
  // name's offset follows a NUL that was found just before it.
  auto begin = data.begin() + static_cast<std::ptrdiff_t>(offset);
  auto end = std::find(begin, data.end(), std::byte{0});
  return end == data.end() ? std::string_view::npos : static_cast<size_t>(end - begin);
}

}  // namespace

Result<size_t> ParseGreeting5(std::span<const std::byte> data, Greeting5& out) {
  if (data.size() < 2) return size_t{0};
  if (At(data, 0) != kVersion5) return Error::New("socks5: unexpected version " + std::to_string(At(data, 0)));
  const size_t count = At(data, 1);
  // A count of 2 makes a 4-byte message, so 3 bytes give 0. A count of 0 is a complete message
  // that offers nothing.
  if (data.size() < 2 + count) return size_t{0};
  // Cleared first because the loop only ever switches flags on. Methods other than these two are
  // passed over.
  out = {};
  for (size_t i = 0; i < count; ++i) {
    out.no_auth |= At(data, 2 + i) == kMethodNoAuth;
    out.password |= At(data, 2 + i) == kMethodPassword;
  }
  return 2 + count;
}

Result<size_t> ParsePasswordRequest(std::span<const std::byte> data, PasswordRequest& out) {
  if (data.empty()) return size_t{0};
  // One byte is enough to turn away a wrong version, so this does not wait for the lengths.
  if (At(data, 0) != kPasswordVersion) return Error::New("socks5: unsupported authentication version");
  if (data.size() < 2) return size_t{0};
  const size_t user_length = At(data, 1);
  // The password's length sits behind the user name: for a 3-byte user it is at index 5, so 6
  // bytes must be present before it is read.
  if (data.size() < 2 + user_length + 1) return size_t{0};
  const size_t password_length = At(data, 2 + user_length);
  const size_t total = 2 + user_length + 1 + password_length;
  if (data.size() < total) return size_t{0};
  out.user = View(data, 2, user_length);
  out.password = View(data, 3 + user_length, password_length);
  return total;
}

Result<size_t> ParseRequest5(std::span<const std::byte> data, Request5& out) {
  if (data.size() < 4) return size_t{0};
  if (At(data, 0) != kVersion5) return Error::New("socks5: unexpected version " + std::to_string(At(data, 0)));
  // The address's own length is known from its first bytes; a short one
  // is only incomplete, a malformed one an error.
  const uint8_t type = At(data, 3);
  // Size of the whole message with its three head bytes: 10 for IPv4, 22 for IPv6 and 7 plus the
  // name's length for a name.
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
  // ParseAddress treats missing bytes as an error, so an incomplete address has to be caught here.
  // An unknown type leaves `need` at 0 and goes on to get its error at once instead of waiting for
  // more.
  if (need != 0 && data.size() < need) return size_t{0};
  size_t consumed = 0;
  auto destination = ParseAddress(data.subspan(3), consumed);
  if (!destination) return destination.error();
  out.command = At(data, 1);
  out.destination = std::move(*destination);
  return 3 + consumed;
}

Result<size_t> ParseRequest4(std::span<const std::byte> data, Request4& out) {
  if (data.size() < 8) return size_t{0};
  if (At(data, 0) != kVersion4) return Error::New("socks4: unexpected version " + std::to_string(At(data, 0)));
  const size_t user_length = FieldLength(data, 8);
  // Up to 255 bytes without a NUL may still become a valid field, so more is awaited. With 256 no
  // later byte can make it valid, and the error keeps the caller from buffering on.
  if (user_length == std::string_view::npos)
    return data.size() - 8 > 255 ? Result<size_t>(Error::New("socks4: request field too long")) : size_t{0};
  if (user_length > 255) return Error::New("socks4: request field too long");
  const auto port = static_cast<uint16_t>(At(data, 2) << 8 | At(data, 3));
  boost::asio::ip::address_v4::bytes_type ip{At(data, 4), At(data, 5), At(data, 6), At(data, 7)};
  size_t total = 8 + user_length + 1;
  network::Socksaddr destination(boost::asio::ip::address_v4(ip), port);
  if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) {
    // `total` now points just behind the user ID's NUL, where the name starts. A 3-byte user gives
    // 8 + 3 + 1 = 12, and an 11-byte name then brings it to 12 + 11 + 1 = 24.
    const size_t name_length = FieldLength(data, total);
    if (name_length == std::string_view::npos)
      return data.size() - total > 255 ? Result<size_t>(Error::New("socks4: request field too long")) : size_t{0};
    if (name_length > 255) return Error::New("socks4: request field too long");
    if (name_length == 0) return Error::New("socks4: empty domain name");
    destination = network::Socksaddr::FromHost(View(data, total, name_length), port);
    total += name_length + 1;
  }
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
  // 0 means success; the client side takes any other value as a refusal.
  out[1] = std::byte{static_cast<uint8_t>(ok ? 0 : 1)};
  return 2;
}

size_t PutReply5(std::span<std::byte, kMaxReplyLength> out, uint8_t code, const network::Socksaddr& bound) {
  out[0] = std::byte{kVersion5};
  out[1] = std::byte{code};
  out[2] = std::byte{0};
  PutAddress(out.data() + 3, bound);
  // Head plus address: 3 + 7 = 10 bytes for an IPv4 address.
  return 3 + AddressLength(bound);
}

size_t PutReply4(std::span<std::byte, kMaxReplyLength> out, bool granted, const network::Socksaddr& bound) {
  // `out` may hold old bytes, so all 8 are cleared. The first stays 0, as a version 4 reply does
  // not repeat the 4, and so do port and address when there is no IPv4 address to report.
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

}  // namespace quorlane::socks
