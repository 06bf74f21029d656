// Feeds arbitrary bytes to the TUIC command reader, as a QUIC datagram or
// a stream would deliver them: a header read back from what it wrote is
// the same header (an IPv4-mapped address in its IPv4 form), never longer
// than the bytes it came from, and packet commands with their payloads go
// through reassembly, which never hands out more than a UDP packet holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/protocol/tuic/wire/codec.h"
#include "core/protocol/tuic/wire/udp.h"

namespace {

quorlane::tuic::Reassembler reassembler;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  using namespace quorlane::tuic;
  auto data = std::as_bytes(std::span(raw, size));
  // Several commands back to back, as on a stream.
  while (!data.empty()) {
    Command c;
    auto n = ParseCommand(data, c);
    if (!n || *n == 0) break;
    if (*n > data.size() || *n > kMaxHeaderSize) std::abort();
    // An IPv4-mapped IPv6 address is written back in the IPv4 form.
    bool mapped = c.address.IsIP() && c.address.Addr().is_v6() && c.address.IsIPv4();
    size_t size = CommandSize(c);
    if (size == 0 || (!mapped && size != *n)) std::abort();
    std::vector<std::byte> out(size);
    if (PutCommand(out, c) != size) std::abort();
    Command again;
    auto m = ParseCommand(out, again);
    if (!m || *m != size || again.type != c.type || again.address != (mapped ? c.address.Unmap() : c.address) ||
        again.assoc_id != c.assoc_id ||
        again.packet_id != c.packet_id || again.frag_total != c.frag_total || again.frag_id != c.frag_id ||
        again.size != c.size || again.uuid != c.uuid || again.token != c.token)
      std::abort();
    data = data.subspan(*n);
    if (c.type != CommandType::kPacket) continue;
    size_t take = std::min<size_t>(c.size, data.size());
    quorlane::network::Socksaddr from;
    auto whole = reassembler.Feed(c, data.first(take), from);
    if (whole && (whole->size() > kMaxPacketSize || !from.IsValid())) std::abort();
    data = data.subspan(take);
  }
  return 0;
}
