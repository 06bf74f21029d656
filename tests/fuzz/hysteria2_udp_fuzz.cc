// Feeds arbitrary datagrams to the Hysteria2 UDP message reader and its
// reassembly, first as they are and then through Salamander's reading:
// views stay inside the datagram, a message re-encodes to its own header,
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

quorlane::hysteria2::Defragger defragger;
size_t fed = 0;

void Read(std::span<const std::byte> datagram) {
  auto m = quorlane::hysteria2::ParseUDPMessage(datagram);
  if (!m) return;
  const std::byte* begin = datagram.data();
  const std::byte* end = begin + datagram.size();
  if (m->payload.data() < begin || m->payload.data() + m->payload.size() > end) std::abort();
  size_t header = quorlane::hysteria2::UDPHeaderSize(m->address);
  if (header + m->payload.size() != datagram.size()) std::abort();
  std::vector<std::byte> out(header);
  quorlane::hysteria2::PutUDPHeader(out, *m);
  if (std::memcmp(out.data(), begin, header) != 0) std::abort();
  fed = m->fragment_count <= 1 ? 0 : fed + m->payload.size();
  bool complete = false;
  auto whole = defragger.Feed(*m, complete);
  if (complete && m->fragment_count > 1 && whole.size() > fed) std::abort();
  if (complete) fed = 0;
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
