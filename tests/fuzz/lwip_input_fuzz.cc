// Feeds arbitrary TCP packets to the user-space stack's lwIP endpoint, as
// the stack hands it the segments it rewrote towards a listener. The input
// is a series of records: a flags byte, a 16-bit length and that many
// bytes.
// Flag 1 addresses the packet to the listener of its family (else lwIP
// mostly drops it for its address), flag 2 makes its checksums whole (else
// lwIP drops it for them). Accepted connections read, echo what they read
// and close or half-close; lwIP's segments are rewritten as the stack
// rewrites them. Each input gets an endpoint of its own, closed at its end.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/common/network/task_group.h"
#include "core/protocol/tun/lwip_endpoint.h"
#include "core/protocol/tun/wire/packet.h"

using namespace quorlane;
using namespace quorlane::tun;

namespace {

constexpr uint8_t kToListener = 1;
constexpr uint8_t kWholeChecksums = 2;

IPBytes LwipFuzzAddress(bool v6) {
  IPBytes a;
  if (v6) {
    a.bytes[0] = 0xfd;
    a.bytes[15] = 1;
  } else {
    a.bytes[0] = 10;
    a.bytes[3] = 1;
  }
  return a;
}

void LwipFuzzChecksums(Packet& packet) {
  uint8_t* ip = packet.Data();
  if (!packet.v6()) {
    const size_t header = static_cast<size_t>(ip[0] & 0x0f) * 4;
    Store16(ip + 10, 0);
    Store16(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, ip, header))));
  }
  if (packet.Protocol() != kProtoTCP || packet.L4Len() < 20) return;
  uint8_t pseudo[40] = {};
  const size_t n = packet.AddrLen();
  std::memcpy(pseudo, packet.Src(), n);
  std::memcpy(pseudo + n, packet.Dst(), n);
  const size_t len = packet.L4Len();
  uint8_t* tail = pseudo + 2 * n;
  tail[0] = static_cast<uint8_t>(len >> 24);
  tail[1] = static_cast<uint8_t>(len >> 16);
  tail[2] = static_cast<uint8_t>(len >> 8);
  tail[3] = static_cast<uint8_t>(len);
  tail[7] = kProtoTCP;
  Store16(packet.L4() + 16, 0);
  uint32_t sum = ChecksumAdd(0, pseudo, 2 * n + 8);
  sum = ChecksumAdd(sum, packet.L4(), len);
  Store16(packet.L4() + 16, static_cast<uint16_t>(~ChecksumFold(sum)));
}

network::Task<void> LwipFuzzEcho(std::shared_ptr<LwipConn> conn, bool half_close) {
  std::vector<std::byte> buffer(4096);
  auto n = co_await conn->Read(buffer);
  if (n.ok() && *n > 0) (void)co_await conn->Write({buffer.data(), *n});
  if (half_close) (void)conn->CloseWrite();
  (void)conn->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* io = new boost::asio::io_context;
  network::TaskGroup tasks;
  uint16_t ports[2] = {};
  uint16_t accepted = 0;
  LwipEndpoint::Handlers handlers;
  // As the stack does: a listener's segment is rewritten back to its
  // flow's addresses, and must parse the same way after.
  handlers.output = [&ports](std::span<uint8_t> out) {
    Packet packet;
    if (!packet.Parse(out) || packet.Protocol() != kProtoTCP || !packet.HasPorts() ||
        packet.SrcPort() != ports[packet.v6()])
      return;
    const size_t len = packet.Len();
    const IPBytes other = LwipFuzzAddress(!packet.v6());
    packet.Rewrite(other.bytes, 443, other.bytes, 1234);
    Packet again;
    if (!again.Parse(out) || again.Len() != len || again.SrcPort() != 443) std::abort();
  };
  handlers.admit = [](uint16_t slot, bool v6) {
    FlowKey key;
    key.v6 = v6;
    key.sport = slot;
    key.dport = 80;
    return std::optional<FlowKey>(key);
  };
  handlers.accepted = [&](std::shared_ptr<LwipConn> conn, uint16_t, const FlowKey&) {
    tasks.Spawn(io->get_executor(), LwipFuzzEcho(std::move(conn), ++accepted % 2 == 0));
  };
  auto endpoint = LwipEndpoint::Create(io->get_executor(), std::move(handlers));
  for (bool v6 : {false, true})
    if (endpoint->Open(LwipFuzzAddress(v6), v6, 1500, ports[v6])) std::abort();

  std::vector<uint8_t> bytes;
  while (size >= 3) {
    const uint8_t flags = data[0];
    const size_t len = std::min<size_t>(static_cast<size_t>(data[1]) << 8 | data[2], size - 3);
    bytes.assign(data + 3, data + 3 + len);
    data += 3 + len;
    size -= 3 + len;
    // Only what the stack hands over: TCP of a packet it parsed, nothing
    // after the IP length.
    Packet packet;
    if (!packet.Parse(bytes) || packet.Protocol() != kProtoTCP || !packet.HasPorts()) continue;
    if (flags & kToListener) {
      const IPBytes a = LwipFuzzAddress(packet.v6());
      std::memcpy(const_cast<uint8_t*>(packet.Dst()), a.bytes, packet.AddrLen());
      Store16(packet.L4() + 2, ports[packet.v6()]);
    }
    if (flags & kWholeChecksums) LwipFuzzChecksums(packet);
    endpoint->Input({packet.Data(), packet.Len()});
    io->restart();
    io->poll();
  }
  endpoint->Close();
  io->restart();
  io->poll();
  return 0;
}
