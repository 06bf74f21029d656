// The REALITY client's browser-like request on a connection the server
// relayed to the site it borrows.
#include <nghttp2/nghttp2.h>
#include <openssl/rand.h>

#include "core/transport/tls/reality_client.h"

namespace quorlane::tls {

using network::Task;

namespace {

// Joins the close callback to the loop in RealityClientFallback: the callback can only set a flag,
// and the loop tests it between writes and reads.
struct FallbackStream {
  bool done = false;
};

int FallbackStreamClosed(nghttp2_session*, int32_t, uint32_t, void* user) {
  static_cast<FallbackStream*>(user)->done = true;
  return 0;
}

// With no NO_COPY flag set, nghttp2 copies name and value at submission and does not write through
// the pointers, so the const_cast only satisfies the struct's types. The strings have to live
// until the submit call returns.
nghttp2_nv FallbackHeader(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Task<void> RealityClientFallback(TLSConnPtr conn, std::string server_name, std::string user_agent) {
  FallbackStream stream;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, FallbackStreamClosed);
  nghttp2_session* session = nullptr;
  const int made = nghttp2_session_client_new(&session, callbacks, &stream);
  nghttp2_session_callbacks_del(callbacks);
  if (made == 0) {
    uint8_t r = 0;
    RAND_bytes(&r, 1);
    // 30 + r % 32 spans 30 to 61 zeros, so the request's length varies: r = 200 gives 200 % 32 = 8
    // and 38 zeros.
    const std::string cookie = "padding=" + std::string(30 + r % 32, '0');
    const std::string names[] = {":method", ":scheme", ":authority", ":path", "user-agent", "cookie"};
    const std::string values[] = {"GET", "https", server_name, "/", user_agent, cookie};
    nghttp2_nv headers[6];
    for (int i = 0; i < 6; ++i) headers[i] = FallbackHeader(names[i], values[i]);
    (void)nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    bool ok = nghttp2_submit_request(session, nullptr, headers, 6, nullptr, nullptr) > 0;
    std::vector<std::byte> buf(16384);
    // Ends with the response, the connection or a protocol error.
    while (ok && !stream.done) {
      // Drains what nghttp2 has queued before reading: the first pass sends the settings and the
      // request, later ones the acknowledgements and window updates that mem_recv queued. Each
      // chunk's memory belongs to the session and lasts only until the next call, so the write is
      // awaited first.
      for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n <= 0) {
          ok = n == 0;
          break;
        }
        if (Error err = co_await conn->Write({reinterpret_cast<const std::byte*>(data), static_cast<size_t>(n)})) {
          ok = false;
          break;
        }
      }
      if (!ok || stream.done) break;
      auto n = co_await conn->Read(buf);
      if (!n.ok()) break;
      ok = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(buf.data()), *n) >= 0;
    }
    nghttp2_session_del(session);
  }
  (void)conn->Close();
}

}  // namespace quorlane::tls
