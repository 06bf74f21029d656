// The two sniff drivers. PeekStream reads the first bytes of a connection
// under one deadline and runs the stream sniffers on them, reading on while
// a sniffer needs more data; PeekPacket runs the packet sniffers on one
// datagram. Both stop at the first sniffer that succeeds.
#pragma once

#include <chrono>
#include <span>

#include "core/common/context.h"
#include "core/common/network/buffer.h"
#include "core/common/network/conn.h"
#include "core/common/sniff/sniffer.h"

namespace quorlane::sniff {

// The time a stream sniff may take when its action names none.
inline constexpr std::chrono::milliseconds kDefaultSniffTimeout{300};
// The buffer the router gives a stream sniff.
inline constexpr size_t kSniffBufferSize = 16384;

// Reads from `conn` into the free space of `buffer` (every byte read stays
// there for the caller to replay) and runs `sniffers` over the `held`
// buffers followed by the buffer's data. The time limit (zero: 300 ms) is
// one deadline for all reads. Errors: "set read deadline: …", "read
// payload: …" when the first read fails, else the sniffers' joined errors
// of the last pass.
network::Task<Error> PeekStream(const Context& ctx, Findings& found, network::Conn& conn,
                                std::span<const network::Buffer> held, network::Buffer& buffer,
                                std::chrono::nanoseconds timeout, std::span<const StreamSniffer> sniffers);

// Runs `sniffers` in order on `packet`; the joined errors when none succeeds.
Error PeekPacket(const Context& ctx, Findings& found, Bytes packet, std::span<const PacketSniffer> sniffers);

}  // namespace quorlane::sniff
