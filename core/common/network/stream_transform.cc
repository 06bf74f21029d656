/*
 * Feeds caller-held bytes through a transform piece by piece, and finds the plain sockets a copy
 * can work on directly. The lookups go by what the unwrapped layers report.
 */
#include "core/common/network/stream_transform.h"

#include <algorithm>
#include <cstring>

#include "core/common/network/tcp_conn.h"

namespace quorlane::network {

Result<StreamTransform::Output> StreamTransform::ProduceFrom(std::span<std::byte> in, std::span<std::byte> out,
                                                             size_t at, size_t& used) {
  used = 0;
  if (at == out.size()) return Output{};
  for (;;) {
    auto got = Produce(out.subspan(at));
    // Held input is turned before more is taken, keeping the stream in order. With 10 bytes in
    // `in`, space for 4 each round and no output, the commits are 4, 4 and 2.
    if (!got || got->bytes > 0 || in.empty()) return got;
    auto space = InputSpace();
    const size_t n = std::min(space.size(), in.size());
    std::memcpy(space.data(), in.data(), n);
    Commit(n);
    in = in.subspan(n);
    used += n;
  }
}

std::optional<TransformedCopy> FindTransformedCopy(const CopySides& sides) {
  TransformedCopy copy;
  const StreamLayer& src = sides.read.reader->Layer();
  const StreamLayer& dst = sides.write.writer->Layer();
  if (dst.socket) {
    if (src.kind == LayerKind::transforming) {
      copy.transform = src.transform->ReadTransform(copy.src);
      copy.dst = dst.socket;
    }
  } else if (src.socket) {
    if (dst.kind == LayerKind::transforming) {
      copy.transform = dst.transform->WriteTransform(copy.dst);
      copy.src = src.socket;
    }
  }
  // Two plain sockets end here too, as neither branch sets a transform.
  if (!copy.transform || !copy.src || !copy.dst) return std::nullopt;
  return copy;
}

TcpConn* PlainSocketBelow(Conn& conn) {
  ReadSide rs = UnwrapReader(conn);
  WriteSide ws = UnwrapWriter(conn);
  // Bytes moved directly on the socket would bypass a counting layer, so any counter rules it out.
  if (rs.reader != ws.writer || !rs.counters.empty() || !ws.counters.empty()) return nullptr;
  return rs.reader->Layer().socket;
}

}  // namespace quorlane::network
