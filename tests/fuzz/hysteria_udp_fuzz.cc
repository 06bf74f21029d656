// Feeds arbitrary datagrams to the Hysteria UDP message reader and its
// reassembly, first as they are and then through XPlus's reading: views
// stay inside the datagram, a message written back is the bytes it took,
// and a reassembled packet is never longer than its fragments together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/protocol/hysteria/wire/codec.h"
#include "core/protocol/hysteria/wire/xplus.h"
#include "core/transport/quic/fragments.h"

namespace {

quorlane::quic::Defragger hy_defragger;
size_t hy_fed = 0;

void HyRead(std::span<const std::byte> datagram) {
  namespace hy = quorlane::hysteria;
  auto m = hy::ParseUDPMessage(datagram);
  if (!m) return;
  const std::byte* begin = datagram.data();
  const std::byte* end = begin + datagram.size();
  if (m->payload.data() < begin || m->payload.data() + m->payload.size() > end) std::abort();
  size_t header = hy::UDPHeaderSize(m->host);
  if (header != static_cast<size_t>(m->payload.data() - begin)) std::abort();
  std::vector<std::byte> out(header + m->payload.size());
  hy::PutUDPHeader(out, *m);
  if (!m->payload.empty()) std::memcpy(out.data() + header, m->payload.data(), m->payload.size());
  if (!std::equal(out.begin(), out.end(), begin)) std::abort();
  // Bytes of fragments since the last completed packet: a whole datagram
  // between them leaves the packet under way as it is.
  if (m->fragment_count > 1) hy_fed += m->payload.size();
  bool complete = false;
  auto whole = hy_defragger.Feed(m->AsFragment(), complete);
  if (complete && m->fragment_count > 1 && whole.size() > hy_fed) std::abort();
  if (complete && m->fragment_count > 1) hy_fed = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  auto data = std::as_bytes(std::span(raw, size));
  HyRead(data);
  if (size <= quorlane::hysteria::kXPlusSaltSize) return 0;
  std::vector<std::byte> packet(data.begin(), data.end());
  quorlane::hysteria::XPlus("fuzz").Apply(packet);
  HyRead(std::span(packet).subspan(quorlane::hysteria::kXPlusSaltSize));
  return 0;
}
