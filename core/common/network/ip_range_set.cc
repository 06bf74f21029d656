/*
 * Collects IPv4 and IPv6 ranges as inclusive pairs in two vectors and answers lookups by binary
 * search. AddPrefix and AddRange just append, so Build must run after the last of them: the search
 * behind Contains relies on sorted, disjoint ranges. Prefixes goes the other way and cuts the
 * merged ranges into aligned blocks.
 */
#include "core/common/network/ip_range_set.h"

#include <algorithm>

namespace quorlane::network {
namespace {

// After sorting, a range can only extend the last one kept or start a new one: {1,5}, {3,4}, {6,9}
// become {1,9}. `next` may wrap at the top address, but then the first comparison already holds
// and `next` is not called.
template <typename T, typename Next>
void Merge(std::vector<std::pair<T, T>>& ranges, Next next) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<T, T>> out;
  for (const auto& r : ranges) {
    // Adjacent: the last range ends right before this one starts.
    if (!out.empty() && (r.first <= out.back().second || next(out.back().second) == r.first)) {
      // The larger end wins, since the later range may lie wholly inside the kept one.
      out.back().second = std::max(out.back().second, r.second);
      continue;
    }
    out.push_back(r);
  }
  ranges = std::move(out);
}

// Only the last range starting at or before `v` can hold it. With {10,20} and {30,40}, 25 steps
// back to {10,20} and fails on its end.
template <typename T>
bool Find(const std::vector<std::pair<T, T>>& ranges, const T& v) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), v,
                             [](const T& x, const std::pair<T, T>& r) { return x < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return v <= it->second;
}

// Splits the inclusive range [first, last] of a `width`-bit space into
// aligned blocks, largest first from the low end.
void AppendBlocks(unsigned __int128 first, unsigned __int128 last, int width,
                  std::vector<std::pair<unsigned __int128, int>>& out) {
  using W = unsigned __int128;
  // Shifting a 128-bit value by 128 is undefined, so the full mask is a case of its own.
  auto mask = [](int host_bits) -> W { return host_bits >= 128 ? ~W{0} : (W{1} << host_bits) - 1; };
  // For [1, 6] at width 32 the blocks are 1/32, 2/31, 4/31 and 6/32.
  while (true) {
    int host = 0;
    // Grow the block while it stays aligned and inside the range.
    while (host < width && (first & mask(host + 1)) == 0 && (first | mask(host + 1)) <= last) ++host;
    out.push_back({first, width - host});
    const W block_last = first | mask(host);
    // Tested before the step to the next block, which would wrap to 0 at the top of the 128-bit
    // space.
    if (block_last >= last) return;
    first = block_last + 1;
  }
}

}  // namespace

std::vector<std::pair<boost::asio::ip::address, int>> IPRangeSet::Prefixes() const {
  using W = unsigned __int128;
  std::vector<std::pair<W, int>> blocks;
  std::vector<std::pair<boost::asio::ip::address, int>> out;
  for (const auto& [first, last] : v4_) AppendBlocks(first, last, 32, blocks);
  for (const auto& [first, bits] : blocks)
    out.push_back({boost::asio::ip::address_v4(static_cast<uint32_t>(first)), bits});
  blocks.clear();
  for (const auto& [first, last] : v6_)
    AppendBlocks((W{first.hi} << 64) | first.lo, (W{last.hi} << 64) | last.lo, 128, blocks);
  // Taken by copy, because the loop shifts `first` away while filling the bytes from the last one
  // up.
  for (auto [first, bits] : blocks) {
    boost::asio::ip::address_v6::bytes_type bytes;
    for (int i = 15; i >= 0; --i, first >>= 8) bytes[i] = static_cast<uint8_t>(first);
    out.push_back({boost::asio::ip::address_v6(bytes), bits});
  }
  return out;
}

// The high half comes first in U128, so its member-wise comparison follows address order.
IPRangeSet::U128 IPRangeSet::ToU128(const boost::asio::ip::address_v6& addr) {
  const auto bytes = addr.to_bytes();
  U128 v;
  for (int i = 0; i < 8; ++i) v.hi = (v.hi << 8) | bytes[i];
  for (int i = 8; i < 16; ++i) v.lo = (v.lo << 8) | bytes[i];
  return v;
}

void IPRangeSet::AddRange(const boost::asio::ip::address& from, const boost::asio::ip::address& to) {
  if (from.is_v4() && to.is_v4()) {
    const uint32_t a = from.to_v4().to_uint(), b = to.to_v4().to_uint();
    if (a <= b) v4_.push_back({a, b});
  } else if (from.is_v6() && to.is_v6()) {
    const U128 a = ToU128(from.to_v6()), b = ToU128(to.to_v6());
    if (a <= b) v6_.push_back({a, b});
  }
}

void IPRangeSet::AddPrefix(const boost::asio::ip::address& addr, int bits) {
  if (addr.is_v4()) {
    const uint32_t v = addr.to_v4().to_uint();
    bits = std::clamp(bits, 0, 32);
    const uint32_t host = bits == 0 ? ~uint32_t(0) : (bits == 32 ? 0 : (~uint32_t(0) >> bits));
    v4_.push_back({v & ~host, (v & ~host) | host});
    return;
  }
  const U128 v = ToU128(addr.to_v6());
  bits = std::clamp(bits, 0, 128);
  U128 host;
  // The prefix ends in one half: /48 leaves 16 host bits in `hi` and all of `lo`, /96 leaves none
  // in `hi` and 32 in `lo`.
  host.hi = bits >= 64 ? 0 : (bits == 0 ? ~uint64_t(0) : ~uint64_t(0) >> bits);
  host.lo = bits <= 64 ? ~uint64_t(0) : (bits == 128 ? 0 : ~uint64_t(0) >> (bits - 64));
  U128 first{v.hi & ~host.hi, v.lo & ~host.lo};
  U128 last{first.hi | host.hi, first.lo | host.lo};
  v6_.push_back({first, last});
}

void IPRangeSet::Build() {
  Merge(v4_, [](uint32_t x) { return x + 1; });
  Merge(v6_, [](U128 x) {
    // Carries into the high half when the low one wraps.
    if (++x.lo == 0) ++x.hi;
    return x;
  });
}

bool IPRangeSet::Contains(const boost::asio::ip::address& addr) const {
  if (addr.is_v4()) return Find(v4_, addr.to_v4().to_uint());
  const auto v6 = addr.to_v6();
  const U128 v = ToU128(v6);
  if (Find(v6_, v)) return true;
  // A mapped address keeps its IPv4 form in the low 32 bits.
  return v6.is_v4_mapped() && Find(v4_, uint32_t(v.lo));
}

}  // namespace quorlane::network
