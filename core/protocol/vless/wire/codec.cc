/*
 * Encodes and decodes VLESS headers and user IDs on plain byte spans, without any I/O. On the
 * writing side a length function sizes the buffer, and the matching Put function then fills it
 * without checks, so the two must branch alike. The scanners start from the first byte on each
 * call: a caller with too few bytes gathers more and calls again with the whole prefix.
 */
#include "core/protocol/vless/wire/codec.h"

#include <openssl/evp.h>

#include <cstring>

namespace quorlane::vless {
namespace {

int VlessHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens after the 8th, 12th, 16th and 20th when
// `dashed`.
std::optional<Uuid> VlessParseDigits(std::string_view text, bool dashed) {
  // This test also keeps text[i + 1] below in range: the digit groups all have even length, so a
  // pair never straddles a hyphen or the end.
  if (text.size() != (dashed ? 36u : 32u)) return std::nullopt;
  Uuid out{};
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    // Offsets in the text with the hyphens counted: 8, then 8 + 1 + 4 = 13, then 18 and 23.
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i++] != '-') return std::nullopt;
      continue;
    }
    int hi = VlessHexDigit(text[i]), lo = VlessHexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The pair "a7" gives 10 << 4 | 7 = 0xA7.
    out[n++] = static_cast<std::byte>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::optional<Uuid> VlessParseUuid(std::string_view t) {
  // Prefix and braces are alternatives, and the prefix is matched in lower case only. A text with
  // both fails here, and UuidFromText then hashes it as a name.
  if (t.starts_with("urn:uuid:")) {
    t.remove_prefix(9);
  } else if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
    t = t.substr(1, t.size() - 2);
  }
  if (auto id = VlessParseDigits(t, true)) return id;
  return VlessParseDigits(t, false);
}

// Reads a protobuf varint at `at`; false when cut short or over 64 bits.
bool VlessVarint(std::span<const std::byte> in, size_t& at, uint64_t& value) {
  value = 0;
  // Seven bits per byte, lowest first, in ten bytes at most: 0x96 0x01 gives 0x16 + (1 << 7) =
  // 150.
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= in.size()) return false;
    auto b = static_cast<uint8_t>(in[at++]);
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

const Error& ErrBadAddons() {
  static const Error err = Error::New("bad addons");
  return err;
}

}  // namespace

Uuid UuidFromText(std::string_view text) {
  if (auto id = VlessParseUuid(text)) return *id;
  // Name-based, version 5: SHA-1 of the namespace (all zero) and the name.
  unsigned char sha[EVP_MAX_MD_SIZE];
  unsigned int sha_len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char ns[16] = {};
  EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
  EVP_DigestUpdate(md, ns, sizeof ns);
  EVP_DigestUpdate(md, text.data(), text.size());
  EVP_DigestFinal_ex(md, sha, &sha_len);
  EVP_MD_CTX_free(md);
  Uuid out;
  // SHA-1 gives 20 bytes; the last four are dropped.
  std::memcpy(out.data(), sha, out.size());
  // The version goes in the high half of byte 6 and the variant in the top two bits of byte 8:
  // 0xC7 would become 0x57 in the first and 0x87 in the second.
  out[6] = (out[6] & std::byte{0x0F}) | std::byte{0x50};
  out[8] = (out[8] & std::byte{0x3F}) | std::byte{0x80};
  return out;
}

std::string UuidString(const Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    // These are byte indexes; they put the hyphens at text offsets 8, 13, 18 and 23, where
    // VlessParseDigits expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto b = static_cast<uint8_t>(id[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

size_t AddonsLength(std::string_view flow) {
  // Tag, a one-byte length (a flow fits in 127 bytes), the text.
  return flow.empty() ? 0 : 2 + flow.size();
}

void PutAddons(std::byte* out, std::string_view flow) {
  if (flow.empty()) return;
  // Field 1, length-delimited: 1 << 3 | 2 = 0x0A. For the 16-byte Vision flow the message is 0x0A,
  // 0x10 and the text, 18 bytes in all.
  out[0] = std::byte{0x0A};
  out[1] = static_cast<std::byte>(flow.size());
  std::memcpy(out + 2, flow.data(), flow.size());
}

// Fields other than 1 and 2 are skipped by their wire type. If the flow comes more than once the
// last one wins, and empty input gives an empty flow.
Result<std::string> ParseAddons(std::span<const std::byte> in) {
  std::string flow;
  size_t at = 0;
  while (at < in.size()) {
    uint64_t key = 0, length = 0;
    if (!VlessVarint(in, at, key)) return ErrBadAddons();
    uint64_t field = key >> 3;
    switch (key & 7) {
      case 0:
        if (field == 1 || field == 2 || !VlessVarint(in, at, length)) return ErrBadAddons();
        break;
      case 1:
        if (field == 1 || field == 2 || in.size() - at < 8) return ErrBadAddons();
        at += 8;
        break;
      case 5:
        if (field == 1 || field == 2 || in.size() - at < 4) return ErrBadAddons();
        at += 4;
        break;
      case 2:
        // The length is compared with what is left and not added to `at` first, as a huge 64-bit
        // value could overflow the sum.
        if (!VlessVarint(in, at, length) || length > in.size() - at) return ErrBadAddons();
        if (field == 1) flow.assign(reinterpret_cast<const char*>(in.data() + at), length);
        at += length;
        break;
      // The group wire types 3 and 4 end here, along with the undefined 6 and 7.
      default:
        return ErrBadAddons();
    }
  }
  return flow;
}

namespace {

// Shared by the writers and ScanRequest, so that they agree on which commands carry an address.
bool VlessHasAddress(uint8_t command) { return command == kCommandTCP || command == kCommandUDP; }

}  // namespace

Result<size_t> RequestLength(const Request& request) {
  // 127 is the largest length that PutAddons can write as a one-byte varint.
  if (request.flow.size() > 127) return Error::New("flow too long");
  // A TCP request with the Vision flow to an IPv4 address takes 1 + 16 + 1 + 18 + 1 = 37 bytes,
  // then 3 for port and type and 4 for the address: 44.
  size_t n = 1 + 16 + 1 + AddonsLength(request.flow) + 1;
  if (!VlessHasAddress(request.command)) return n;
  const auto& d = request.destination;
  if (d.IsFqdn()) {
    if (d.Fqdn().size() > 255) return Error::New("fqdn too long");
    return n + 3 + 1 + d.Fqdn().size();
  }
  if (!d.IsIP()) return Error::New("unsupported address");
  return n + 3 + (d.IsIPv4() ? 4 : 16);
}

// `out` must have room for the length RequestLength gave, and that call must have succeeded: the
// one-byte lengths written here would cut a longer name's size short.
void PutRequest(std::byte* out, const Request& request) {
  *out++ = std::byte{kVersion};
  std::memcpy(out, request.user.data(), 16);
  out += 16;
  size_t addons = AddonsLength(request.flow);
  *out++ = static_cast<std::byte>(addons);
  PutAddons(out, request.flow);
  out += addons;
  *out++ = static_cast<std::byte>(request.command);
  if (!VlessHasAddress(request.command)) return;
  const auto& d = request.destination;
  *out++ = static_cast<std::byte>(d.Port() >> 8);
  *out++ = static_cast<std::byte>(d.Port());
  if (d.IsFqdn()) {
    *out++ = std::byte{kAddrFqdn};
    *out++ = static_cast<std::byte>(d.Fqdn().size());
    std::memcpy(out, d.Fqdn().data(), d.Fqdn().size());
  } else if (d.IsIPv4()) {
    *out++ = std::byte{kAddrIPv4};
    // Unmapped first, because to_v4 throws on an address in IPv6 form, even one that maps an IPv4
    // address.
    auto bytes = d.Unmap().Addr().to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    *out++ = std::byte{kAddrIPv6};
    auto bytes = d.Addr().to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

Result<RequestScan> ScanRequest(std::span<const std::byte> in) {
  RequestScan scan;
  // Gives the total needed from the first byte, not the number missing. The 44-byte request worked
  // out in RequestLength, arriving byte by byte, asks for 1, 18, 37, 40 and then 44.
  auto need = [&](size_t n) {
    scan.size = n;
    return scan;
  };
  if (in.empty()) return need(1);
  // Tested as soon as one byte is there, so another version fails without waiting for the rest.
  if (auto version = static_cast<uint8_t>(in[0]); version != kVersion)
    return Error::New("unknown version: " + std::to_string(version));
  if (in.size() < 18) return need(18);
  size_t addons = static_cast<uint8_t>(in[17]);
  size_t at = 18 + addons;
  if (in.size() < at + 1) return need(at + 1);
  std::memcpy(scan.request.user.data(), in.data() + 1, 16);
  // Runs only once the addons are whole, so a varint cut short inside them is an error and not a
  // reason to wait.
  QL_ASSIGN_OR_RETURN(scan.request.flow, ParseAddons(in.subspan(18, addons)));
  scan.request.command = static_cast<uint8_t>(in[at++]);
  if (VlessHasAddress(scan.request.command)) {
    if (in.size() < at + 3) return need(at + 3);
    auto port = static_cast<uint16_t>(static_cast<uint8_t>(in[at]) << 8 | static_cast<uint8_t>(in[at + 1]));
    auto type = static_cast<uint8_t>(in[at + 2]);
    at += 3;
    switch (type) {
      case kAddrIPv4: {
        if (in.size() < at + 4) return need(at + 4);
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), in.data() + at, 4);
        scan.request.destination = network::Socksaddr(boost::asio::ip::address_v4(b), port);
        at += 4;
        break;
      }
      case kAddrIPv6: {
        if (in.size() < at + 16) return need(at + 16);
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), in.data() + at, 16);
        // A mapped IPv4 address becomes plain IPv4, so one host does not appear in two forms.
        scan.request.destination = network::Socksaddr(boost::asio::ip::address_v6(b), port).Unmap();
        at += 16;
        break;
      }
      case kAddrFqdn: {
        if (in.size() < at + 1) return need(at + 1);
        size_t length = static_cast<uint8_t>(in[at]);
        if (length == 0) return Error::New("bad address");
        if (in.size() < at + 1 + length) return need(at + 1 + length);
        std::string_view name(reinterpret_cast<const char*>(in.data() + at + 1), length);
        scan.request.destination = network::Socksaddr::FromHost(name, port);
        at += 1 + length;
        break;
      }
      default:
        return Error::New("unknown address type: " + std::to_string(type));
    }
  }
  scan.complete = true;
  // Bytes after this point are not part of the header and are left to the caller.
  scan.size = at;
  return scan;
}

void PutResponse(std::byte* out) {
  out[0] = std::byte{kVersion};
  out[1] = std::byte{0};
}

// An empty optional is not a failure: it asks the caller to read more and call again.
Result<std::optional<size_t>> ScanResponse(std::span<const std::byte> in) {
  if (in.empty()) return std::optional<size_t>();
  if (auto version = static_cast<uint8_t>(in[0]); version != kVersion)
    return Error::New("unexpected response version: " + std::to_string(version));
  if (in.size() < 2) return std::optional<size_t>();
  // Addons from the server are counted but not parsed: 0x00 0x03 and three more bytes give a
  // length of 5.
  size_t length = 2 + static_cast<uint8_t>(in[1]);
  if (in.size() < length) return std::optional<size_t>();
  return std::optional<size_t>(length);
}

}  // namespace quorlane::vless
