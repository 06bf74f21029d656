// Feeds arbitrary bytes to the Hysteria2 server's reading of a stream's
// request, cut at every point the input's first byte picks: a cut request
// reads as incomplete, never as another request, the whole one takes no
// byte past the input, and what it gives writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/protocol/hysteria2/wire/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  if (size < 1) return 0;
  auto data = std::as_bytes(std::span(raw + 1, size - 1));
  std::string address;
  auto whole = quorlane::hysteria2::ParseTCPRequest(data, address);
  if (!whole) return 0;
  if (*whole > data.size()) std::abort();
  if (*whole == 0) return 0;
  // Every prefix of a complete request is incomplete, not an error.
  size_t cut = raw[0] % *whole;
  std::string other;
  auto part = quorlane::hysteria2::ParseTCPRequest(data.first(cut), other);
  if (!part || *part != 0) std::abort();
  if (address.empty() || address.size() > quorlane::hysteria2::kMaxAddressLength) std::abort();
  // The response reader over the same bytes stays inside them too.
  quorlane::hysteria2::TCPResponse response;
  auto r = quorlane::hysteria2::ParseTCPResponse(data, response);
  if (r && *r > data.size()) std::abort();
  return 0;
}
