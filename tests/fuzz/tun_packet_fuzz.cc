// Feeds arbitrary bytes to the TUN stack's packet parser, as a program on
// this machine could write them into the adapter: a packet that parses is
// rewritten in place (staying within its bytes and parsing again the same
// way) and answered with a reset or a port-unreachable message, which must
// fit their buffer and parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/protocol/tun/wire/packet.h"
#include "core/protocol/tun/refusal.h"

using namespace quorlane::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  Packet packet;
  if (!packet.Parse(bytes)) return 0;
  if (packet.Len() > size || packet.L4() < bytes.data() || packet.L4() > bytes.data() + packet.Len()) std::abort();
  uint8_t out[kRefusalSize];
  if (packet.HasPorts()) {
    const uint8_t proto = packet.Protocol();
    const size_t len = packet.Len();
    const IPBytes src = packet.SrcBytes();
    // Offloaded packets come with a partial checksum: both forms rewrite.
    packet.Rewrite(packet.Dst(), 1, src.bytes, 2, size & 1);
    Packet again;
    if (!again.Parse(bytes) || again.Len() != len || again.Protocol() != proto || again.SrcPort() != 1) std::abort();
    size_t n = proto == kProtoTCP ? BuildTcpReset(again, out) : BuildPortUnreachable(again, out);
    if (n > kRefusalSize) std::abort();
    std::vector<uint8_t> answer(out, out + n);
    Packet parsed;
    if (!parsed.Parse(answer)) std::abort();
  }
  return 0;
}
