/*
 * Turns client bytes into whole requests and replies into HTTP/2 frames, with nghttp2 doing the
 * framing. Receive feeds the library, whose callbacks fill one Stream entry per request and queue
 * its id in complete_ when the client ends it. NextRequest takes ids from that queue, Respond
 * leaves the reply body in the same entry, and Send drains the library's output, pulling that body
 * through ReadBody. Nothing here locks, so a session must be driven by one thread at a time.
 * Receive and Respond only queue output, so Send has to follow them.
 */
#include "core/experimental/clashapi/h2_server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace quorlane::clashapi {

namespace {

std::string_view View(const uint8_t* data, size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

// Fields that describe an HTTP/1.1 connection, which HTTP/2 forbids.
bool ConnectionSpecific(std::string_view name) {
  // The comparison is exact, so the name must already be in lower case.
  for (std::string_view field : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
    if (name == field) return true;
  return false;
}

}  // namespace

struct H2ServerSession::Callbacks {
  static H2ServerSession& Self(void* user_data) { return *static_cast<H2ServerSession*>(user_data); }

  // Trailers also arrive as HEADERS frames, but in another category, so this keeps them out of the
  // request's fields.
  static bool IsRequest(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (!IsRequest(frame)) return 0;
    auto& self = Self(user_data);
    // Streams that never finish their request hold memory: bounded too.
    if (self.streams_.size() >= 2 * kMaxConcurrentStreams) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // The one place that creates an entry. The other callbacks use find, so a stream refused here
    // or erased later stays unknown to them.
    auto& stream = self.streams_[frame->hd.stream_id];
    stream.request.version(11);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                      const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
    auto& self = Self(user_data);
    auto it = self.streams_.find(frame->hd.stream_id);
    // Trailers and headers of streams already refused are not kept.
    if (it == self.streams_.end() || !IsRequest(frame)) return 0;
    Stream& stream = it->second;
    // Each field counts 32 bytes on top of its text, as HTTP/2 measures a header list: ":method"
    // with "GET" adds 7 + 3 + 32 = 42. Many tiny fields therefore reach the limit too.
    stream.header_bytes += name_length + value_length + 32;
    if (stream.header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto key = View(name, name_length);
    auto text = View(value, value_length);
    // Pseudo-header fields become the parts of an HTTP/1.1 request. One not named here, such as
    // ":scheme", is dropped because its name starts with a colon.
    if (key == ":method")
      stream.request.method_string(text);
    else if (key == ":path")
      stream.request.target(text);
    else if (key == ":authority")
      stream.request.set(http::field::host, text);
    else if (!key.empty() && key.front() != ':')
      stream.request.insert(key, text);
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
                    void* user_data) {
    auto& self = Self(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    std::string& body = it->second.request.body();
    if (body.size() + length > kMaxBodyBytes) {
      // Refused whole: the stream is reset and forgotten, so that no cut
      // request reaches a handler.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      // With the entry gone, later chunks and the END_STREAM flag find nothing, so the id never
      // enters complete_.
      self.streams_.erase(it);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = Self(user_data);
    // A request without a body ends on its HEADERS frame, others on the last DATA frame or on
    // trailers.
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end()) return 0;
    if (std::find(self.complete_.begin(), self.complete_.end(), frame->hd.stream_id) == self.complete_.end())
      self.complete_.push_back(frame->hd.stream_id);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    auto& self = Self(user_data);
    self.streams_.erase(stream_id);
    // Drops a request that was complete but not yet taken, so a closed stream is not handed to a
    // handler.
    std::erase(self.complete_, stream_id);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* out, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user_data) {
    auto& self = Self(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& stream = it->second;
    // The library picks `length` for each frame. With 16384 at a time, a 40000-byte body goes out
    // as 16384, 16384 and 7232 bytes, and EOF is set together with the last piece.
    size_t n = std::min(length, stream.reply_body.size() - stream.reply_sent);
    std::memcpy(out, stream.reply_body.data() + stream.reply_sent, n);
    stream.reply_sent += n;
    if (stream.reply_sent == stream.reply_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2ServerSession::H2ServerSession() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::OnStreamClose);
  // `this` becomes the user_data of each callback, so the object must keep its address; the
  // deleted copy operations help to ensure that. The session keeps its own copy of the callback
  // table, which can be freed right after.
  nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(kMaxHeaderBytes)}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

H2ServerSession::~H2ServerSession() { nghttp2_session_del(session_); }

Error H2ServerSession::Receive(std::span<const std::byte> data) {
  auto read = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (read < 0) return Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(read)));
  return {};
}

std::optional<H2ServerSession::Pending> H2ServerSession::NextRequest() {
  while (!complete_.empty()) {
    int32_t id = complete_.front();
    complete_.pop_front();
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    // Only the request is moved out. The entry stays in streams_, because Respond needs it for the
    // reply body.
    Pending pending{id, std::move(it->second.request)};
    // HTTP/2 marks the end of a body by framing, so the HTTP/1.1 length fields are set here from
    // the bytes collected.
    pending.request.prepare_payload();
    return pending;
  }
  return std::nullopt;
}

void H2ServerSession::Respond(int32_t stream_id, const Response& response) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;  // the client reset it meanwhile
  Stream& stream = it->second;
  // ReadBody runs during later Send calls, when `response` may be gone, so the stream needs its
  // own copy.
  stream.reply_body = response.body();
  stream.reply_sent = 0;
  std::string status = std::to_string(response.result_int());
  std::string length = std::to_string(stream.reply_body.size());
  std::vector<std::string> names;
  std::vector<nghttp2_nv> headers;
  // `headers` holds bare pointers into these strings. Without the reserve, a growing vector would
  // move them and leave earlier pointers dangling.
  names.reserve(std::distance(response.begin(), response.end()));
  auto add = [&](std::string_view name, std::string_view value) {
    headers.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status);
  for (const auto& field : response) {
    std::string& name = names.emplace_back(field.name_string());
    // HTTP/2 requires lower-case field names, and the comparisons below rely on it.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ConnectionSpecific(name) || name == "content-length") continue;
    add(name, field.value());
  }
  bool bodiless = response.result_int() == 204 || response.result_int() == 304;
  if (!bodiless) add("content-length", length);
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::ReadBody;
  // Names and values are copied by the library during this call, so the locals need to last no
  // longer. A null provider ends the stream with the HEADERS frame; otherwise ReadBody supplies
  // the body.
  int rv = nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(),
                                   bodiless || stream.reply_body.empty() ? nullptr : &provider);
  // Without the reset the client would wait for a reply that was never queued.
  if (rv != 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
}

Error H2ServerSession::Send(std::string& out) {
  for (;;) {
    const uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
    // Zero can also mean that the flow-control window is full. The rest of a body then comes out
    // of a later Send, once Receive has taken the client's WINDOW_UPDATE.
    if (n == 0) return {};
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

bool H2ServerSession::Alive() const {
  return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
}

}  // namespace quorlane::clashapi
