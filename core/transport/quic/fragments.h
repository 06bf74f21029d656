// Datagrams larger than one QUIC DATAGRAM frame travel as numbered
// fragments of a packet; the receiver joins them again. Shared by the
// protocols that relay UDP this way, whatever header they frame each
// fragment with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlane::quic {

struct Fragment {
  uint16_t packet_id = 0;
  uint8_t fragment_id = 0;
  uint8_t fragment_count = 1;
  std::span<const std::byte> payload;  // a view into the datagram
};

// How many fragments `payload_size` bytes take when no datagram may be
// larger than `max_datagram`; 0 when even one byte of payload cannot fit
// or more than 255 fragments would be needed.
size_t FragmentCount(size_t payload_size, size_t header_size, size_t max_datagram);

// Reassembles the fragments of one session's packets. Only the packet
// last begun is kept: a fragment of another one drops it, as a lost
// fragment would.
class Defragger {
 public:
  // The whole payload once `f` completes its packet (valid until the
  // next call), else empty with `complete` false.
  std::span<const std::byte> Feed(const Fragment& f, bool& complete);

 private:
  uint16_t packet_id_ = 0;
  uint8_t count_ = 0;
  uint8_t received_ = 0;
  std::vector<std::vector<std::byte>> parts_;
  std::vector<bool> have_;
  std::vector<std::byte> whole_;
};

}  // namespace quorlane::quic
