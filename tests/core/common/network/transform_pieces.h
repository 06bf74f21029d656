#pragma once
// Drives a copy's opening transform as the copy's third thread does: the
// raw bytes come in pieces cut anywhere, each given back (and overwritten)
// once used, into output buffers of a given room, a new one whenever the
// transform wants more.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/network/stream_transform.h"

namespace quorlane::nettest {

// The bytes `opener` produces from `wire` handed over in the pieces
// between `cuts`, then an empty piece; an error when it takes or gives
// more than it was handed, or leaves input unused with room to spare
// before its stream has ended.
inline Result<std::string> OpenPieces(network::StreamTransform& opener, std::vector<std::byte>& wire,
                                      const std::vector<size_t>& cuts, size_t room) {
  std::string got;
  std::vector<std::byte> out(room);
  size_t filled = 0;
  auto turn = [&](std::span<std::byte> in) -> Error {
    for (;;) {
      size_t used = 0;
      auto r = opener.ProduceFrom(in, out, filled, used);
      if (used > in.size() || (r && r->bytes > out.size() - filled)) return Error::New("beyond what was given");
      std::fill_n(in.data(), used, std::byte{0xEE});
      in = in.subspan(used);
      if (!r) return r.error();
      filled += r->bytes;
      if (r->bytes > 0 || used > 0) continue;
      got.append(reinterpret_cast<const char*>(out.data()), filled);
      if (filled == 0) return in.empty() || opener.Ended() ? Error{} : Error::New("input left with room to spare");
      filled = 0;
    }
  };
  size_t from = 0;
  for (size_t cut : cuts) {
    if (Error err = turn(std::span(wire).subspan(from, cut - from))) return err;
    from = cut;
  }
  if (Error err = turn(std::span(wire).subspan(from))) return err;
  if (Error err = turn({})) return err;
  return got;
}

}  // namespace quorlane::nettest
