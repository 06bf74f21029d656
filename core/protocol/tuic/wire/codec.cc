/*
 * Turns Command values into header bytes and back. Writing works in two steps: CommandSize works
 * out the exact length and refuses what cannot be encoded, then PutCommand checks the buffer once
 * and writes without further checks. Parsing checks the length before each group of fields, so it
 * can be retried on a growing buffer until the header is complete. Both directions share the
 * address helpers, and nothing here keeps state between calls.
 */
#include "core/protocol/tuic/wire/codec.h"

#include <cstring>
#include <string>

namespace quorlane::tuic {

namespace {

// Big-endian: the bytes 0x01 0xBB give 1 * 256 + 187 = 443.
uint16_t TuicBe16(const std::byte* p) {
  return static_cast<uint16_t>(static_cast<uint16_t>(p[0]) << 8 | static_cast<uint16_t>(p[1]));
}

void TuicPutBe16(std::byte* p, uint16_t v) {
  p[0] = static_cast<std::byte>(v >> 8);
  p[1] = static_cast<std::byte>(v & 0xff);
}

// Type byte, address and port: example.com takes 1 + 1 + 11 + 2 = 15 bytes. An invalid address is
// legal and takes 1, so 0 is free to mean that it cannot be encoded; the domain limit of 255 comes
// from its one-byte length.
size_t TuicAddressSize(const network::Socksaddr& a) {
  if (!a.IsValid()) return 1;
  if (a.IsFqdn()) {
    size_t n = a.Fqdn().size();
    return n == 0 || n > 255 ? 0 : 1 + 1 + n + 2;
  }
  return a.IsIPv4() ? 1 + 4 + 2 : 1 + 16 + 2;
}

// Must agree with TuicAddressSize byte for byte. It checks neither the room in `out` nor the
// domain's length, so call it only after that size was found non-zero and to fit.
size_t TuicPutAddress(std::byte* out, const network::Socksaddr& a) {
  if (!a.IsValid()) {
    out[0] = std::byte{kAddressNone};
    return 1;
  }
  size_t n = 0;
  if (a.IsFqdn()) {
    const std::string& name = a.Fqdn();
    out[0] = std::byte{kAddressDomain};
    out[1] = static_cast<std::byte>(name.size());
    std::memcpy(out + 2, name.data(), name.size());
    n = 2 + name.size();
  } else if (a.IsIPv4()) {
    // Unmapped first, because to_v4() throws on an address held in IPv6 form.
    auto v4 = a.Unmap().Addr().to_v4().to_bytes();
    out[0] = std::byte{kAddressIPv4};
    std::memcpy(out + 1, v4.data(), v4.size());
    n = 1 + v4.size();
  } else {
    auto v6 = a.Addr().to_v6().to_bytes();
    out[0] = std::byte{kAddressIPv6};
    std::memcpy(out + 1, v6.data(), v6.size());
    n = 1 + v6.size();
  }
  // `n` is now the port's offset: 5 for IPv4, 17 for IPv6, 2 plus the name's length for a domain.
  TuicPutBe16(out + n, a.Port());
  return n + 2;
}

// The address at the front of `in`: bytes taken, 0 when incomplete.
Result<size_t> TuicParseAddress(std::span<const std::byte> in, network::Socksaddr& out) {
  if (in.empty()) return size_t{0};
  switch (static_cast<uint8_t>(in[0])) {
    case kAddressNone:
      out = {};
      return size_t{1};
    case kAddressIPv4: {
      if (in.size() < 1 + 4 + 2) return size_t{0};
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), in.data() + 1, b.size());
      out = network::Socksaddr(boost::asio::ip::address_v4(b), TuicBe16(in.data() + 5));
      return size_t{7};
    }
    case kAddressIPv6: {
      if (in.size() < 1 + 16 + 2) return size_t{0};
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in.data() + 1, b.size());
      out = network::Socksaddr(boost::asio::ip::address_v6(b), TuicBe16(in.data() + 17));
      return size_t{19};
    }
    case kAddressDomain: {
      if (in.size() < 2) return size_t{0};
      size_t n = static_cast<uint8_t>(in[1]);
      // An error rather than 0, which would make the caller wait for bytes that cannot help.
      if (n == 0) return Error::New("empty domain name");
      // The length byte is the peer's claim, so the name and port are read only once all of them
      // are present.
      if (in.size() < 2 + n + 2) return size_t{0};
      std::string_view name(reinterpret_cast<const char*>(in.data() + 2), n);
      out = network::Socksaddr::FromFqdn(name, TuicBe16(in.data() + 2 + n));
      return 2 + n + 2;
    }
    default:
      return Error::New("unknown address type " + std::to_string(static_cast<uint8_t>(in[0])));
  }
}

}  // namespace

size_t AddressSize(const network::Socksaddr& address) { return TuicAddressSize(address); }

size_t CommandSize(const Command& c) {
  switch (c.type) {
    case CommandType::kAuthenticate:
      return kAuthenticateSize;
    case CommandType::kConnect: {
      size_t a = TuicAddressSize(c.address);
      // A stream must have a target, so "none" is refused here, while a packet may carry it. To an
      // IPv4 address a connect takes 2 + 7 = 9 bytes and a packet header 10 + 7 = 17.
      return a == 0 || !c.address.IsValid() ? 0 : 2 + a;
    }
    case CommandType::kPacket: {
      size_t a = TuicAddressSize(c.address);
      return a == 0 ? 0 : kPacketFixedSize + a;
    }
    case CommandType::kDissociate:
      return kDissociateSize;
    case CommandType::kHeartbeat:
      return kHeartbeatSize;
  }
  return 0;
}

size_t PutCommand(std::span<std::byte> out, const Command& c) {
  size_t size = CommandSize(c);
  // The only bounds check; every write below relies on it.
  if (size == 0 || out.size() < size) return 0;
  std::byte* p = out.data();
  p[0] = std::byte{kVersion};
  p[1] = static_cast<std::byte>(c.type);
  switch (c.type) {
    case CommandType::kAuthenticate:
      std::memcpy(p + 2, c.uuid.data(), c.uuid.size());
      std::memcpy(p + 2 + c.uuid.size(), c.token.data(), c.token.size());
      break;
    case CommandType::kConnect:
      TuicPutAddress(p + 2, c.address);
      break;
    case CommandType::kPacket:
      TuicPutBe16(p + 2, c.assoc_id);
      TuicPutBe16(p + 4, c.packet_id);
      p[6] = static_cast<std::byte>(c.frag_total);
      p[7] = static_cast<std::byte>(c.frag_id);
      TuicPutBe16(p + 8, c.size);
      TuicPutAddress(p + kPacketFixedSize, c.address);
      break;
    case CommandType::kDissociate:
      TuicPutBe16(p + 2, c.assoc_id);
      break;
    case CommandType::kHeartbeat:
      break;
  }
  return size;
}

// `out` counts only when the result is above zero: on 0 or an error some of its fields may already
// be overwritten, as a packet's ids are before its address is parsed.
Result<size_t> ParseCommand(std::span<const std::byte> in, Command& out) {
  if (in.size() < 2) return size_t{0};
  auto version = static_cast<uint8_t>(in[0]);
  if (version != kVersion) return Error::New("unsupported version " + std::to_string(version));
  auto type = static_cast<uint8_t>(in[1]);
  switch (type) {
    case static_cast<uint8_t>(CommandType::kAuthenticate):
      if (in.size() < kAuthenticateSize) return size_t{0};
      out.type = CommandType::kAuthenticate;
      std::memcpy(out.uuid.data(), in.data() + 2, out.uuid.size());
      std::memcpy(out.token.data(), in.data() + 2 + out.uuid.size(), out.token.size());
      return kAuthenticateSize;
    case static_cast<uint8_t>(CommandType::kConnect): {
      auto n = TuicParseAddress(in.subspan(2), out.address);
      // Errors and "incomplete" are passed on before the 2 is added; 2 + 0 would look like a
      // finished header.
      if (!n || *n == 0) return n;
      if (!out.address.IsValid()) return Error::New("connect without an address");
      out.type = CommandType::kConnect;
      return 2 + *n;
    }
    case static_cast<uint8_t>(CommandType::kPacket): {
      if (in.size() < kPacketFixedSize) return size_t{0};
      out.assoc_id = TuicBe16(in.data() + 2);
      out.packet_id = TuicBe16(in.data() + 4);
      out.frag_total = static_cast<uint8_t>(in[6]);
      out.frag_id = static_cast<uint8_t>(in[7]);
      out.size = TuicBe16(in.data() + 8);
      // With a total of 3 the valid ids are 0, 1 and 2; a total of 0 has none.
      if (out.frag_total == 0 || out.frag_id >= out.frag_total) return Error::New("bad fragment numbers");
      // Unlike a connect, a packet without an address is accepted here; whoever opens an
      // association must check for one.
      auto n = TuicParseAddress(in.subspan(kPacketFixedSize), out.address);
      if (!n || *n == 0) return n;
      out.type = CommandType::kPacket;
      return kPacketFixedSize + *n;
    }
    case static_cast<uint8_t>(CommandType::kDissociate):
      if (in.size() < kDissociateSize) return size_t{0};
      out.type = CommandType::kDissociate;
      out.assoc_id = TuicBe16(in.data() + 2);
      return kDissociateSize;
    case static_cast<uint8_t>(CommandType::kHeartbeat):
      // Needs no length check, as the first two bytes are the whole command.
      out.type = CommandType::kHeartbeat;
      return kHeartbeatSize;
    default:
      return Error::New("unknown command type " + std::to_string(type));
  }
}

}  // namespace quorlane::tuic
