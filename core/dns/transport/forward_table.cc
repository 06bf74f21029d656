/*
 * Keeps forwarded queries in one array with linear probing: an ID starts at its home slot and goes
 * on, wrapping at the end, to the first free one. Insert grows the array before it passes half
 * full, which also guarantees the free slot that ends each probe loop. Take and Remove look the ID
 * up with Find and hand the index to Vacate, which repairs the probe chain behind the removed
 * entry.
 */
#include "core/dns/transport/forward_table.h"

namespace quorlane::dns {

namespace {
// A power of two, which doubling preserves; the `size - 1` masks depend on it.
constexpr size_t kForwardTableFirstSize = 64;
}  // namespace

long ForwardTable::Find(uint16_t id) const {
  if (slots_.empty()) return -1;
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(id);; i = (i + 1) & mask) {
    if (!slots_[i].used) return -1;
    if (slots_[i].id == id) return long(i);
  }
}

void ForwardTable::Grow() {
  std::vector<Slot> old(slots_.empty() ? kForwardTableFirstSize : slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  // Homes depend on the array size, so each entry is placed afresh instead of copied to its old
  // index.
  for (Slot& slot : old) {
    if (!slot.used) continue;
    size_t i = Home(slot.id);
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i].used = true;
    slots_[i].id = slot.id;
    slots_[i].query = std::move(slot.query);
  }
}

bool ForwardTable::Insert(uint16_t id, ForwardedQuery& query) {
  if (size_ >= max_entries_) return false;
  // At most half full, so probes stay short.
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  size_t i = Home(id);
  while (slots_[i].used) i = (i + 1) & mask;
  slots_[i].used = true;
  slots_[i].id = id;
  slots_[i].query = std::move(query);
  ++size_;
  return true;
}

void ForwardTable::Vacate(size_t i, ForwardedQuery& out) {
  out = std::move(slots_[i].query);
  slots_[i].used = false;
  --size_;
  // Backward-shift deletion: an entry further along whose home lies at or
  // before the gap moves into it, so lookups never stop at a false hole.
  const size_t mask = slots_.size() - 1;
  for (size_t j = (i + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
    const size_t home = Home(slots_[j].id);
    // With 8 slots, a gap at i = 6 and an entry at j = 1, homes 7, 0 and 1 stay put, while home 5
    // or 6 moves into the gap.
    const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (between) continue;
    slots_[i].used = true;
    slots_[i].id = slots_[j].id;
    slots_[i].query = std::move(slots_[j].query);
    slots_[j].used = false;
    i = j;
  }
}

bool ForwardTable::Take(uint16_t id, const Question& question, const void* socket, ForwardedQuery& out) {
  const long at = Find(id);
  if (at < 0) return false;
  const ForwardedQuery& entry = slots_[size_t(at)].query;
  Question asked;
  // A mismatch leaves the entry in place, so the query goes on waiting for its own reply.
  if (entry.socket != socket || !ReadQuestion(entry.Wire(), asked) || !asked.SameAs(question)) return false;
  Vacate(size_t(at), out);
  return true;
}

bool ForwardTable::Remove(uint16_t id, ForwardedQuery& out) {
  const long at = Find(id);
  if (at < 0) return false;
  Vacate(size_t(at), out);
  return true;
}

std::chrono::steady_clock::time_point ForwardTable::EarliestDeadline() const {
  auto earliest = std::chrono::steady_clock::time_point::max();
  for (const Slot& slot : slots_)
    if (slot.used && slot.query.deadline < earliest) earliest = slot.query.deadline;
  return earliest;
}

}  // namespace quorlane::dns
