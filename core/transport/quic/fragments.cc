/*
 * Works out how many datagrams a payload needs and joins received fragments back into one payload,
 * taking a changed packet id or fragment count as the start of a new packet.
 */
#include "core/transport/quic/fragments.h"

namespace quorlane::quic {

size_t FragmentCount(size_t payload_size, size_t header_size, size_t max_datagram) {
  if (max_datagram <= header_size) return 0;
  size_t room = max_datagram - header_size;
  // Rounds up: 2500 bytes with 1000 of room take 3 fragments; an empty payload still takes one.
  size_t count = payload_size == 0 ? 1 : (payload_size + room - 1) / room;
  return count > 255 ? 0 : count;
}

std::span<const std::byte> Defragger::Feed(const Fragment& f, bool& complete) {
  complete = false;
  if (f.fragment_count <= 1) {
    complete = true;
    return f.payload;
  }
  if (f.fragment_id >= f.fragment_count) return {};
  if (count_ == 0 || f.packet_id != packet_id_ || f.fragment_count != count_) {
    packet_id_ = f.packet_id;
    count_ = f.fragment_count;
    received_ = 0;
    parts_.resize(count_);
    have_.assign(count_, false);
  }
  if (have_[f.fragment_id]) return {};
  parts_[f.fragment_id].assign(f.payload.begin(), f.payload.end());
  have_[f.fragment_id] = true;
  if (++received_ < count_) return {};
  whole_.clear();
  for (auto& part : parts_) whole_.insert(whole_.end(), part.begin(), part.end());
  // A zero count makes the next fragment start afresh, even under the same id.
  count_ = 0;
  complete = true;
  return whole_;
}

}  // namespace quorlane::quic
