// The forwarded queries a UDP server waits on, by the ID they went out
// with: an open-addressing table whose slots are the records themselves,
// so that a query costs no allocation once the table has grown to the
// server's load. Not locked: the server guards it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/dns/forward.h"

namespace quorlane::dns {

class ForwardTable {
 public:
  // IDs are placed by their bits above `home_shift` (a server that spreads
  // its queries over several tables by the low bits skips those); past
  // `max_entries` Insert refuses, and the server sends the usual way.
  explicit ForwardTable(unsigned home_shift = 0, size_t max_entries = 4096)
      : home_shift_(home_shift), max_entries_(max_entries) {}

  size_t Size() const { return size_; }
  bool Contains(uint16_t id) const { return Find(id) >= 0; }
  // Stores `query` (moved from) under `id`, which must be free; false when
  // the table is full.
  bool Insert(uint16_t id, ForwardedQuery& query);
  // Moves the entry of `id` into `out` when it went out on `socket` and
  // asked `question` (name case-insensitive, type, class).
  bool Take(uint16_t id, const Question& question, const void* socket, ForwardedQuery& out);
  // Moves the entry of `id` into `out`, whatever it asked.
  bool Remove(uint16_t id, ForwardedQuery& out);
  // Moves every entry that `pick(const ForwardedQuery&)` selects to the
  // end of `out`.
  template <typename F>
  void TakeAll(F&& pick, std::vector<ForwardedQuery>& out) {
    for (size_t i = 0; i < slots_.size();) {
      if (slots_[i].used && pick(slots_[i].query)) {
        out.emplace_back();
        Vacate(i, out.back());
        continue;  // a later entry may have shifted into `i`
      }
      ++i;
    }
  }
  // The earliest deadline of the entries; none when empty.
  std::chrono::steady_clock::time_point EarliestDeadline() const;

 private:
  struct Slot {
    bool used = false;
    uint16_t id = 0;
    ForwardedQuery query;
  };
  size_t Home(uint16_t id) const { return (id >> home_shift_) & (slots_.size() - 1); }
  long Find(uint16_t id) const;
  // Moves slot `i`'s entry into `out` and closes the gap behind it.
  void Vacate(size_t i, ForwardedQuery& out);
  void Grow();

  unsigned home_shift_;
  size_t max_entries_;
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace quorlane::dns
