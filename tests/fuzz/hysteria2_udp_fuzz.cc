// Feeds arbitrary datagrams to the Hysteria2 UDP message reader and its
// reassembly, first as they are and then through Salamander's reading:
// views stay inside the datagram, a message written back reads the same,
// and a reassembled packet is never longer than its fragments together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/protocol/hysteria2/wire/codec.h"
#include "core/protocol/hysteria2/wire/salamander.h"

namespace {

quorlane::quic::Defragger defragger;
size_t fed = 0;

void Read(std::span<const std::byte> datagram) {
  auto m = quorlane::hysteria2::ParseUDPMessage(datagram);
  if (!m) return;
  const std::byte* begin = datagram.data();
  const std::byte* end = begin + datagram.size();
  if (m->payload.data() < begin || m->payload.data() + m->payload.size() > end) std::abort();
  // Written back (a varint in its shortest form, which a peer need not
  // use), it reads as the same message.
  size_t header = quorlane::hysteria2::UDPHeaderSize(m->address);
  if (header > static_cast<size_t>(m->payload.data() - begin)) std::abort();
  std::vector<std::byte> out(header + m->payload.size());
  quorlane::hysteria2::PutUDPHeader(out, *m);
  if (!m->payload.empty()) std::memcpy(out.data() + header, m->payload.data(), m->payload.size());
  auto again = quorlane::hysteria2::ParseUDPMessage(out);
  if (!again || again->session_id != m->session_id || again->packet_id != m->packet_id ||
      again->fragment_id != m->fragment_id || again->fragment_count != m->fragment_count ||
      again->address != m->address || again->payload.size() != m->payload.size())
    std::abort();
  // Bytes of fragments since the last completed packet: a whole datagram
  // between them leaves the packet under way as it is.
  if (m->fragment_count > 1) fed += m->payload.size();
  bool complete = false;
  auto whole = defragger.Feed(m->AsFragment(), complete);
  if (complete && m->fragment_count > 1 && whole.size() > fed) std::abort();
  if (complete && m->fragment_count > 1) fed = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  auto data = std::as_bytes(std::span(raw, size));
  Read(data);
  // The same bytes as an obfuscated packet.
  if (size <= quorlane::hysteria2::kSalamanderSaltSize) return 0;
  std::vector<std::byte> packet(data.begin(), data.end());
  quorlane::hysteria2::Salamander("fuzz").Apply(packet);
  Read(std::span(packet).subspan(quorlane::hysteria2::kSalamanderSaltSize));
  return 0;
}
