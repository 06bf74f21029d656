// Feeds arbitrary bytes to the readers of the multiplexed session and of
// UDP-over-TCP: the session preface, the smux and yamux frame headers, the
// inner stream's request and reply, and the UDP-over-TCP request and
// datagram header. The first byte chooses the reader. Every reader must
// stay inside its input and call a strict prefix of a complete item
// incomplete; what the matching writer makes of a parsed item must read
// back to the same bytes (an address may change form once: a name that is
// an IP literal becomes that address).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/transport/mux/frame.h"
#include "core/transport/uot/codec.h"

namespace {

using namespace quorlane;

template <typename Parse>
size_t Check(std::span<const std::byte> data, Parse parse) {
  auto n = parse(data);
  if (!n.ok() || *n == 0) return 0;
  if (*n > data.size()) std::abort();
  // Every strict prefix of a complete item is incomplete, never an error.
  for (size_t cut = 0; cut < *n; ++cut) {
    auto shorter = parse(data.first(cut));
    if (!shorter.ok() || *shorter != 0) std::abort();
  }
  return *n;
}

void Frame(std::span<const std::byte> data, bool smux) {
  mux::Header h;
  auto parse = [&](std::span<const std::byte> d) { return smux ? mux::ParseSmux(d, h) : mux::ParseYamux(d, h); };
  size_t n = Check(data, parse);
  if (n == 0) return;
  parse(data.first(n));
  mux::Header parsed = h;
  std::array<std::byte, mux::kMaxHeader> out;
  size_t written = smux ? mux::PutSmux(out.data(), parsed) : mux::PutYamux(out.data(), parsed);
  mux::Header back;
  auto again =
      smux ? mux::ParseSmux(std::span(out).first(written), back) : mux::ParseYamux(std::span(out).first(written), back);
  if (!again.ok() || *again != written) std::abort();
  if (back.kind != parsed.kind || back.stream != parsed.stream || back.length != parsed.length ||
      back.window != parsed.window || back.consumed != parsed.consumed)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::span<const std::byte> data(reinterpret_cast<const std::byte*>(bytes + 1), size - 1);
  switch (bytes[0] % 7) {
    case 0:
      Frame(data, true);
      break;
    case 1:
      Frame(data, false);
      break;
    case 2: {
      mux::Preface p;
      Check(data, [&](auto d) { return mux::ParsePreface(d, p); });
      break;
    }
    case 3: {
      mux::StreamRequest r;
      if (Check(data, [&](auto d) { return mux::ParseStreamRequest(d, r); }) == 0) break;
      std::array<std::byte, mux::kMaxRequestLength> out;
      size_t n = mux::PutStreamRequest(out, r);
      mux::StreamRequest back;
      auto again = mux::ParseStreamRequest(std::span(out).first(n), back);
      std::array<std::byte, mux::kMaxRequestLength> twice;
      if (!again.ok() || *again != n || mux::PutStreamRequest(twice, back) != n ||
          !std::equal(out.begin(), out.begin() + n, twice.begin()))
        std::abort();
      break;
    }
    case 4: {
      mux::StreamReply r;
      Check(data, [&](auto d) { return mux::ParseStreamReply(d, r); });
      break;
    }
    case 5: {
      uot::Request r;
      if (Check(data, [&](auto d) { return uot::ParseRequest(d, r); }) == 0) break;
      std::array<std::byte, uot::kMaxRequestLength> out;
      size_t n = uot::PutRequest(out, r);
      uot::Request back;
      auto again = uot::ParseRequest(std::span(out).first(n), back);
      std::array<std::byte, uot::kMaxRequestLength> twice;
      if (!again.ok() || *again != n || uot::PutRequest(twice, back) != n ||
          !std::equal(out.begin(), out.begin() + n, twice.begin()))
        std::abort();
      break;
    }
    default: {
      uot::FrameHeader h;
      bool with_address = data.size() % 2 == 0;
      Check(data, [&](auto d) { return uot::ParseFrameHeader(d, with_address, h); });
      break;
    }
  }
  return 0;
}
