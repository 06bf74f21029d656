// Consecutive data segments of one TCP connection joined into one
// offloaded segment, which the kernel splits again at the segment size: the
// user-space stack's TCP sends segments of its maximum size, and a device
// write for each would cost far more than the segments' bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/protocol/tun/wire/packet.h"

namespace quorlane::tun {

// The offload header (struct virtio_net_hdr, host byte order) of a joined
// segment.
inline constexpr size_t kOffloadHeaderLen = 10;

class SegmentMerger {
 public:
  SegmentMerger();

  // Takes `packet` into the held segment: as its start when none is held,
  // else joined to its end. False when it cannot be held (not a plain data
  // segment, or not the held one's continuation): the caller writes the
  // held one first and offers `packet` again, or writes it alone.
  bool Add(const Packet& packet);
  bool Empty() const { return len_ == 0; }

  struct Held {
    // The device's offload header, all zeros for one segment alone.
    std::span<const uint8_t> header;
    std::span<const uint8_t> packet;
  };
  // The held segment as the device takes it; valid until the next Add.
  Held Take();

 private:
  std::vector<uint8_t> buffer_;
  std::array<uint8_t, kOffloadHeaderLen> header_{};
  size_t len_ = 0;
  // IP and TCP headers together, and the first segment's payload.
  size_t headers_ = 0;
  size_t l3_ = 0;
  size_t mss_ = 0;
  size_t last_payload_ = 0;
  uint32_t next_seq_ = 0;
  int segments_ = 0;
  bool v6_ = false;
};

}  // namespace quorlane::tun
