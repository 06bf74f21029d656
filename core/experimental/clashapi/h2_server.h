// The server side of an HTTP/2 connection, driven from memory: bytes read
// from the client go in, complete requests come out, their replies go in,
// and the bytes to send come out. The caller owns the socket, so the same
// session serves over TLS, a test's buffer or a fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "core/common/error.h"
#include "core/experimental/clashapi/exchange.h"

struct nghttp2_session;

namespace quorlane::clashapi {

class H2ServerSession {
 public:
  // Limits per request: a larger header list or body resets its stream.
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr size_t kMaxBodyBytes = 1024 * 1024;
  static constexpr uint32_t kMaxConcurrentStreams = 100;

  struct Pending {
    int32_t stream_id = 0;
    Request request;
  };

  // Queues the server's SETTINGS frame.
  H2ServerSession();
  ~H2ServerSession();
  H2ServerSession(const H2ServerSession&) = delete;
  H2ServerSession& operator=(const H2ServerSession&) = delete;

  // Takes bytes from the client. An error is a broken connection: what
  // Send still gives (a GOAWAY) is the last thing to write.
  Error Receive(std::span<const std::byte> data);
  // The oldest request whose client has finished sending it.
  std::optional<Pending> NextRequest();
  // The reply to a request that NextRequest gave. The connection-specific
  // fields of HTTP/1.1 are left out; its body is sent with flow control.
  void Respond(int32_t stream_id, const Response& response);
  // Appends the bytes due to the client to `out`.
  Error Send(std::string& out);
  // False once the connection has ended for both sides.
  bool Alive() const;

 private:
  struct Stream {
    Request request;
    size_t header_bytes = 0;
    std::string reply_body;
    size_t reply_sent = 0;
  };

  // The library's callbacks.
  struct Callbacks;
  friend struct Callbacks;

  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::deque<int32_t> complete_;  // streams whose request is whole
};

}  // namespace quorlane::clashapi
