// Feeds arbitrary bytes to the Hysteria readers of a stream's first
// messages, the input's first byte picking which (client hello, server
// hello, request, response) and where to cut: a cut message reads as
// incomplete, never as another one, a whole one takes no byte past the
// input, and what it gives encodes back to the bytes it took.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/protocol/hysteria/wire/codec.h"

namespace {

using quorlane::hysteria::Bytes;

template <class T, class Parse, class Encode>
void HyCheck(Bytes data, uint8_t pick, Parse parse, Encode encode) {
  T message;
  auto whole = parse(data, message);
  if (!whole) return;
  if (*whole > data.size()) std::abort();
  if (*whole == 0) return;
  T other;
  auto part = parse(data.first(pick % *whole), other);
  if (!part || *part != 0) std::abort();
  std::vector<std::byte> again = encode(message);
  if (again.size() != *whole || !std::equal(again.begin(), again.end(), data.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  if (size < 1) return 0;
  namespace hy = quorlane::hysteria;
  auto data = std::as_bytes(std::span(raw + 1, size - 1));
  uint8_t pick = raw[0];
  switch (pick % 4) {
    case 0:
      HyCheck<hy::ClientHello>(data, pick / 4, hy::ParseClientHello, hy::EncodeClientHello);
      break;
    case 1:
      HyCheck<hy::ServerHello>(data, pick / 4, hy::ParseServerHello, hy::EncodeServerHello);
      break;
    case 2:
      HyCheck<hy::ClientRequest>(data, pick / 4, hy::ParseClientRequest, hy::EncodeClientRequest);
      break;
    default:
      HyCheck<hy::ServerResponse>(data, pick / 4, hy::ParseServerResponse, hy::EncodeServerResponse);
  }
  return 0;
}
