// A set of IP addresses as sorted, merged ranges per family: built once
// from prefixes, then asked with a binary search that never allocates.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorlane::network {

class IPRangeSet {
 public:
  // Adds the range a prefix covers (host bits ignored). Call Build() after
  // the last one.
  void AddPrefix(const boost::asio::ip::address& addr, int bits);
  // Adds the inclusive range from `from` to `to`; a range whose ends differ
  // in family or run backwards adds nothing.
  void AddRange(const boost::asio::ip::address& from, const boost::asio::ip::address& to);
  // Sorts and merges overlapping and adjacent ranges.
  void Build();
  // An IPv4-mapped IPv6 address is looked up as its IPv4 form too.
  bool Contains(const boost::asio::ip::address& addr) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }
  // The set as the fewest prefixes covering exactly its ranges, IPv4 first,
  // each family in address order (after Build()).
  std::vector<std::pair<boost::asio::ip::address, int>> Prefixes() const;

 private:
  struct U128 {
    uint64_t hi = 0, lo = 0;
    auto operator<=>(const U128&) const = default;
  };
  static U128 ToU128(const boost::asio::ip::address_v6& addr);
  std::vector<std::pair<uint32_t, uint32_t>> v4_;  // inclusive
  std::vector<std::pair<U128, U128>> v6_;          // inclusive
};

}  // namespace quorlane::network
