// Reading frames off a stream: the metadata and, with the data option, the
// length of the data that follows, which the caller reads (or skips) next.
#pragma once

#include "core/common/network/buffered_conn.h"
#include "core/transport/muxcool/frame.h"

namespace quorlane::muxcool {

struct FrameHead {
  Metadata meta;
  size_t data_length = 0;  // 0 without the data option
};

// The next frame's head; the stream's error, "metadata too long: N" or
// the metadata's parse error.
network::Task<Result<FrameHead>> ReadFrameHead(network::BufferedConn& conn);
// Reads and drops `n` bytes.
network::Task<Error> SkipData(network::BufferedConn& conn, size_t n);

}  // namespace quorlane::muxcool
