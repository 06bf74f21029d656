/*
 * Turns Metadata into header bytes and back without doing any I/O. PutFrameHeader and
 * ParseMetadata mirror each other, with one helper each for the address, but they differ in
 * extent: the writer also puts down the metadata length and the data length, while the parser gets
 * the metadata alone, its length already taken off by the caller. The writer signals a name that
 * does not fit with 0, the parser returns an Error.
 */
#include "core/transport/muxcool/frame.h"

#include <cstring>
#include <string>

namespace quorlane::muxcool {
namespace {

void MuxcoolPut16(std::byte* out, size_t v) {
  // High byte first; bits above the sixteenth are dropped, so callers must keep v within 65535.
  // The port 666 becomes 02 9A.
  out[0] = static_cast<std::byte>((v >> 8) & 0xFF);
  out[1] = static_cast<std::byte>(v & 0xFF);
}

// Port, type, address; 0 when the name does not fit its length byte.
size_t MuxcoolPutTarget(std::byte* out, const network::Socksaddr& target) {
  MuxcoolPut16(out, target.Port());
  if (target.IsFqdn()) {
    const std::string& name = target.Fqdn();
    // The port is already written at this point, so after a 0 the contents of out must not be
    // sent.
    if (name.size() > 255) return 0;
    out[2] = std::byte{kAddrDomain};
    out[3] = static_cast<std::byte>(name.size());
    std::memcpy(out + 4, name.data(), name.size());
    return 4 + name.size();
  }
  // An IPv4 address mapped into IPv6 is written in the short form, 7 bytes in all and not 19.
  network::Socksaddr ip = target.Unmap();
  if (ip.IsIPv4()) {
    out[2] = std::byte{kAddrIPv4};
    auto bytes = ip.Addr().to_v4().to_bytes();
    std::memcpy(out + 3, bytes.data(), bytes.size());
    return 3 + bytes.size();
  }
  out[2] = std::byte{kAddrIPv6};
  auto bytes = ip.Addr().to_v6().to_bytes();
  std::memcpy(out + 3, bytes.data(), bytes.size());
  return 3 + bytes.size();
}

Result<network::Socksaddr> MuxcoolParseTarget(std::span<const std::byte> in, size_t& consumed) {
  // Two bytes of port, the type and one more, which for a name is its length; with this check
  // in[3] can be read before the full size is known.
  if (in.size() < 4) return Error::New("short address");
  uint16_t port = ReadLength(in.data());
  uint8_t type = std::to_integer<uint8_t>(in[2]);
  switch (type) {
    case kAddrIPv4: {
      if (in.size() < 7) return Error::New("short address");
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), in.data() + 3, bytes.size());
      consumed = 7;
      return network::Socksaddr(boost::asio::ip::address_v4(bytes), port);
    }
    case kAddrIPv6: {
      if (in.size() < 19) return Error::New("short address");
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in.data() + 3, bytes.size());
      consumed = 19;
      return network::Socksaddr(boost::asio::ip::address_v6(bytes), port);
    }
    case kAddrDomain: {
      size_t len = std::to_integer<size_t>(in[3]);
      if (in.size() < 4 + len) return Error::New("short address");
      consumed = 4 + len;
      return network::Socksaddr::FromHost(std::string_view(reinterpret_cast<const char*>(in.data() + 4), len), port);
    }
    default:
      return Error::New("unknown address type " + std::to_string(type));
  }
}

}  // namespace

size_t PutFrameHeader(std::byte* out, const Metadata& meta, size_t data_size) {
  // The length stands in front but is known last, so two bytes are left free for it. A New TCP
  // frame with data for "v1.mux.cool" has 4 + 1 + 15 = 20 bytes of metadata and a header of 24.
  std::byte* m = out + 2;
  MuxcoolPut16(m, meta.id);
  m[2] = static_cast<std::byte>(meta.status);
  m[3] = static_cast<std::byte>(meta.option);
  size_t len = 4;
  bool with_target = meta.status == Status::kNew || (meta.status == Status::kKeep && meta.target.IsValid());
  if (with_target) {
    m[len++] = static_cast<std::byte>(meta.network);
    size_t n = MuxcoolPutTarget(m + len, meta.target);
    if (n == 0) return 0;
    len += n;
    if (meta.status == Status::kNew && meta.global_id) {
      std::memcpy(m + len, meta.global_id->data(), meta.global_id->size());
      len += meta.global_id->size();
    }
  }
  MuxcoolPut16(out, len);
  size_t total = 2 + len;
  if (meta.HasData()) {
    MuxcoolPut16(out + total, data_size);
    total += 2;
  }
  return total;
}

Result<Metadata> ParseMetadata(std::span<const std::byte> in) {
  if (in.size() < 4) return Error::New("short metadata");
  Metadata meta;
  meta.id = ReadLength(in.data());
  uint8_t status = std::to_integer<uint8_t>(in[2]);
  meta.option = std::to_integer<uint8_t>(in[3]);
  // Checked before the cast so that Status holds only its four named values.
  if (status < 1 || status > 4) return Error::New("unknown status " + std::to_string(status));
  meta.status = static_cast<Status>(status);
  // End and KeepAlive carry nothing more; a Keep frame carries an address
  // only in XUDP, where it has more than the four fixed bytes.
  bool with_target = meta.status == Status::kNew || (meta.status == Status::kKeep && in.size() > 4);
  if (!with_target) return meta;
  if (in.size() < 5) return Error::New("short metadata");
  uint8_t net = std::to_integer<uint8_t>(in[4]);
  if (net != 1 && net != 2) return Error::New("unknown network " + std::to_string(net));
  meta.network = static_cast<Network>(net);
  size_t consumed = 0;
  auto target = MuxcoolParseTarget(in.subspan(5), consumed);
  if (!target) return target.error();
  meta.target = std::move(*target);
  auto rest = in.subspan(5 + consumed);
  // Eight bytes left over after the address are the global ID; fewer are ignored, so a plain UDP
  // flow without one parses as well.
  if (meta.status == Status::kNew && meta.network == Network::kUDP && rest.size() >= 8) {
    GlobalId id;
    std::memcpy(id.data(), rest.data(), id.size());
    meta.global_id = id;
  }
  return meta;
}

}  // namespace quorlane::muxcool
