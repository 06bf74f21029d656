// A downloaded file as the cache file keeps it (remote rule sets): its
// content, when it was fetched and the ETag it came with.
//
// Stored form: version byte 1, content length (uvarint), content, the
// update time in whole seconds since the epoch (8 bytes, big-endian,
// signed), ETag length (uvarint), ETag.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace quorlane::adapter {

struct SavedBinary {
  std::vector<uint8_t> content;
  std::chrono::sys_seconds last_updated{};
  std::string last_etag;

  std::vector<uint8_t> MarshalBinary() const;
  // Any version byte is accepted; bytes after the ETag are ignored. Short
  // data fails with "EOF" or "unexpected EOF"; the record then holds what
  // was read before.
  Error UnmarshalBinary(std::span<const uint8_t> data);

  bool operator==(const SavedBinary&) const = default;
};

}  // namespace quorlane::adapter
