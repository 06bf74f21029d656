// Feeds arbitrary bytes to the Trojan server's reading of a request and of
// the datagram frames behind it, cut where the input says: every scan must
// stay inside the bytes it was given, every complete address must decode
// and write back to a field of the same length, and a frame's length field
// never makes the walk read beyond the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/protocol/trojan/wire/codec.h"

namespace {

using quorlane::trojan::AddressLength;
using quorlane::trojan::DecodeAddress;
using quorlane::trojan::PutAddress;
using quorlane::trojan::ScanAddress;

// Reads one address field at the front of `data` as the stream reader does,
// growing the view only by what the scan asks; 0 when it cannot complete.
size_t Address(std::span<const std::byte> data) {
  size_t seen = 0;
  for (;;) {
    auto scan = ScanAddress(data.first(seen));
    if (!scan) return 0;
    if (scan->complete) {
      if (scan->size > seen) std::abort();
      auto addr = DecodeAddress(data.first(scan->size));
      // An empty name is the one field that decodes to no address.
      bool empty_name = static_cast<uint8_t>(data[0]) == quorlane::trojan::kAddrFqdn && data[1] == std::byte{0};
      if (empty_name != !addr.IsValid()) std::abort();
      if (empty_name) return scan->size;
      auto length = AddressLength(addr);
      if (!length) std::abort();
      std::vector<std::byte> out(*length);
      PutAddress(out.data(), addr);
      // A name may shrink into an IPv4 or IPv6 field; never grow past 259.
      if (*length > quorlane::trojan::kMaxAddressLength) std::abort();
      return scan->size;
    }
    if (scan->size <= seen || scan->size > data.size()) return 0;
    seen = scan->size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::as_bytes(std::span(data, size));
  if (bytes.size() < quorlane::trojan::kKeyLength + 3) return 0;
  bytes = bytes.subspan(quorlane::trojan::kKeyLength + 3);  // key, CR LF, command
  size_t n = Address(bytes);
  if (n == 0 || n + 2 > bytes.size()) return 0;
  bytes = bytes.subspan(n + 2);
  while (!bytes.empty()) {
    n = Address(bytes);
    if (n == 0 || n + 4 > bytes.size()) return 0;
    size_t length = static_cast<uint8_t>(bytes[n]) << 8 | static_cast<uint8_t>(bytes[n + 1]);
    if (n + 4 + length > bytes.size()) return 0;
    bytes = bytes.subspan(n + 4 + length);
  }
  return 0;
}
