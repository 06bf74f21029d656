// Feeds arbitrary bytes to the VLESS server's reading of a request header,
// grown only as far as each scan asks, and then to the Vision unpadder
// over the bytes behind it, cut where the input says: a scan never asks
// for less than it was given nor claims more than it saw, a complete
// header writes back to one that reads the same, and the unpadder's
// content never exceeds its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/protocol/vless/wire/codec.h"
#include "core/protocol/vless/wire/vision.h"

using namespace quorlane::vless;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t cut = data[0];
  auto bytes = std::as_bytes(std::span(data + 1, size - 1));
  size_t seen = 0;
  RequestScan scan;
  for (;;) {
    auto r = ScanRequest(bytes.first(seen));
    if (!r) return 0;
    scan = *r;
    if (scan.complete) break;
    if (scan.size <= seen) std::abort();
    if (scan.size > bytes.size()) return 0;
    seen = scan.size;
  }
  if (scan.size > seen) std::abort();
  // What was read writes back to a header that reads the same.
  if (auto length = RequestLength(scan.request); length.ok()) {
    std::vector<std::byte> out(*length);
    PutRequest(out.data(), scan.request);
    auto again = ScanRequest(out);
    if (!again || !again->complete || again->size != out.size() || again->request.user != scan.request.user ||
        again->request.flow != scan.request.flow || again->request.command != scan.request.command ||
        again->request.destination != scan.request.destination)
      std::abort();
  }
  std::vector<std::byte> rest(bytes.begin() + static_cast<long>(scan.size), bytes.end());
  VisionUnpadder unpadder(scan.request.user);
  cut = rest.empty() ? 0 : cut % (rest.size() + 1);
  for (auto part : {std::span(rest).first(cut), std::span(rest).subspan(cut)}) {
    auto opened = unpadder.Open(part);
    if (!opened) return 0;
    if (opened->content > part.size()) std::abort();
  }
  return 0;
}
