// Finds the host name in a write that holds one TLS ClientHello record, for
// the fragmenting connection. Reads outside input: every length is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorlane::tlsfragment {

// Where the host name sits in a write that holds exactly one TLS record
// with one ClientHello.
struct MyServerName {
  int64_t index = 0;   // offset of the name's first byte, record header included
  int64_t length = 0;  // the name's own length field
  std::string server_name;
};
std::optional<MyServerName> IndexTLSServerName(std::span<const std::byte> data);

}  // namespace quorlane::tlsfragment
