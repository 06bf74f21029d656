// The fake-IP allocator's state as the cache file keeps it: the two
// ranges and the last address handed out in each.
//
// Stored form: four items (IPv4 range, IPv6 range, IPv4 current, IPv6
// current), each a 2-byte big-endian length and that many bytes. An
// address is nothing when unset, 4 or 16 bytes, then an IPv6 zone name; a
// prefix is its address without zone and one byte of prefix length, or the
// single byte 0xFF when unset.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/result.h"
#include "core/option/netip.h"

namespace quorlane::adapter {

// An address that may name an IPv6 zone.
struct ZonedAddress {
  boost::asio::ip::address addr;
  std::string zone;
  bool operator==(const ZonedAddress&) const = default;
};

// The stored value ended where an item's length should begin: the record
// is damaged rather than cut short, and the store starts afresh.
const Error& ErrFakeIPMetadataDamaged();  // "fake-ip metadata damaged"

struct FakeIPMetadata {
  std::optional<option::Prefix> inet4_range;
  std::optional<option::Prefix> inet6_range;
  std::optional<ZonedAddress> inet4_current;
  std::optional<ZonedAddress> inet6_current;

  // Fails only for an item longer than a 2-byte length can hold.
  Result<std::vector<uint8_t>> MarshalBinary() const;
  // Items decode in order; the first failing one fails the decode and
  // leaves the items before it decoded. A value that ends where a length
  // should begin fails with ErrFakeIPMetadataDamaged(); a length that runs
  // past the end with "EOF" or "unexpected EOF".
  Error UnmarshalBinary(std::span<const uint8_t> data);

  bool operator==(const FakeIPMetadata&) const = default;
};

}  // namespace quorlane::adapter
