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
  auto* src_plain = dynamic_cast<TcpConn*>(sides.read.reader);
  auto* dst_plain = dynamic_cast<TcpConn*>(sides.write.writer);
  if (dst_plain) {
    if (auto* layer = dynamic_cast<TransformingConn*>(sides.read.reader)) {
      copy.transform = layer->ReadTransform(copy.src);
      copy.dst = dst_plain;
    }
  } else if (src_plain) {
    if (auto* layer = dynamic_cast<TransformingConn*>(sides.write.writer)) {
      copy.transform = layer->WriteTransform(copy.dst);
      copy.src = src_plain;
    }
  }
  if (!copy.transform || !copy.src || !copy.dst) return std::nullopt;
  return copy;
}

TcpConn* PlainSocketBelow(Conn& conn) {
  ReadSide rs = UnwrapReader(conn);
  WriteSide ws = UnwrapWriter(conn);
  if (rs.reader != ws.writer || !rs.counters.empty() || !ws.counters.empty()) return nullptr;
  return dynamic_cast<TcpConn*>(rs.reader);
}

}  // namespace quorlane::network
