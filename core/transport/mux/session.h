// A multiplexed session over one connection: many streams, each with its
// own flow-control window, so a stream whose reader stops holds at most one
// window of data and never stalls the others.
#pragma once

#include <chrono>
#include <memory>

#include "core/transport/mux/names.h"
#include "core/transport/mux/stream.h"

namespace quorlane::mux {

// Bounds every session keeps.
inline constexpr size_t kWindow = 256 * 1024;   // per stream, each direction
inline constexpr size_t kMaxFrame = 32 * 1024;  // data per frame we send
inline constexpr size_t kMaxStreams = 1024;     // open at once
inline constexpr size_t kAcceptBacklog = 256;   // opened by the peer, not yet accepted

// Keep-alive of an idle session: a ping (smux: a no-op frame) every
// `interval`, and the end of the session once nothing at all has come from
// the peer for `timeout`, so a peer that went away without a word is found.
struct KeepAlive {
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds timeout{0};
};
// smux: 10 s and 30 s, as its peers keep; yamux and h2mux: 30 s and 60 s.
KeepAlive DefaultKeepAlive(Protocol protocol);

class Session {
 public:
  virtual ~Session() = default;
  // Starts the session's reader and writer on the connection's executor.
  virtual void Start() = 0;
  // Client side: a new stream whose first bytes are `head` (a stream
  // request of at most kMaxRequestLength bytes), sent before any write.
  virtual Result<StreamPtr> Open(std::span<const std::byte> head) = 0;
  // Server side: the next stream the peer opened.
  virtual network::Task<Result<StreamPtr>> Accept() = 0;
  virtual size_t NumStreams() = 0;
  virtual bool IsClosed() = 0;
  // Open, not told to go away, and below the stream limit.
  virtual bool CanTakeNewStream() = 0;
  virtual void Close() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// A session of `protocol` over `conn` (which speaks nothing else from now on).
SessionPtr NewSession(network::ConnPtr conn, Protocol protocol, bool client);
SessionPtr NewSession(network::ConnPtr conn, Protocol protocol, bool client, KeepAlive keep_alive);

}  // namespace quorlane::mux
