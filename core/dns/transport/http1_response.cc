/*
 * Parses one HTTP/1.1 response from a buffered connection into a status and a bounded body.
 * ReadHTTP1Response skips interim heads, then picks the framing: no body, chunks, a stated length,
 * or everything up to the end of the stream. Each body reader checks the remaining room before it
 * stores bytes. The reply is marked reusable only where the body's end is known without closing
 * the connection.
 */
#include "core/dns/transport/http1_response.h"

#include <charconv>

#include "core/protocol/http/wire/head.h"

namespace quorlane::dns {
namespace {

// A size in decimal (Content-Length) or hexadecimal (a chunk), all of the
// text; false on anything else or a value over the body limit.
bool ParseSize(std::string_view text, int base, size_t& out) {
  text = httpproxy::TrimBlanks(text);
  if (text.empty()) return false;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // An oversized number comes back as one past the limit with a true result, so callers report a
  // body that is too large instead of a malformed size.
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc{} && end == text.data() + text.size() && value > kMaxHTTPBody)) {
    out = kMaxHTTPBody + 1;
    return true;
  }
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  out = size_t(value);
  return true;
}

// Appends exactly `n` bytes of the stream to `body`.
network::Task<Error> ReadInto(network::BufferedConn& conn, Message& body, size_t n) {
  const size_t at = body.size();
  body.resize(at + n);
  co_return co_await conn.ReadFull(std::as_writable_bytes(std::span(body).subspan(at)));
}

network::Task<Error> ReadChunked(network::BufferedConn& conn, Message& body) {
  while (true) {
    auto line = co_await conn.ReadLine();
    if (!line) co_return line.error();
    std::string_view size_text = *line;
    // "1a;name=x" leaves "1a", which is 26 bytes; without a semicolon the whole line is the size.
    size_text = size_text.substr(0, size_text.find(';'));  // extensions are ignored
    size_t size = 0;
    if (!ParseSize(size_text, 16, size)) co_return Error::New("malformed chunked encoding");
    // Comparing with the room left avoids an overflowing sum: with 10 bytes left, a chunk of 11 is
    // refused before the body grows. The body never exceeds the limit, so the subtraction cannot
    // wrap.
    if (size > kMaxHTTPBody - body.size()) co_return ErrBodyTooLarge();
    if (size == 0) break;
    if (Error err = co_await ReadInto(conn, body, size)) co_return err;
    // The line break that closes the chunk data must follow directly; other text here means the
    // stated size was wrong.
    auto end = co_await conn.ReadLine();
    if (!end) co_return end.error();
    if (!end->empty()) co_return Error::New("malformed chunked encoding");
  }
  // Trailer fields up to the empty line.
  for (size_t fields = 0;; ++fields) {
    auto line = co_await conn.ReadLine();
    if (!line) co_return line.error();
    if (line->empty()) co_return Error{};
    // Checked after the empty line, so exactly the permitted number of trailer fields still
    // passes. Their contents are dropped.
    if (fields >= httpproxy::kMaxHeaderFields) co_return Error::New("too many HTTP header fields");
  }
}

network::Task<Error> ReadToEnd(network::BufferedConn& conn, Message& body) {
  uint8_t chunk[4096];
  while (true) {
    auto n = co_await conn.Read(std::as_writable_bytes(std::span(chunk)));
    if (!n) co_return n.error().Is(ErrEOF()) ? Error{} : n.error();
    if (*n > kMaxHTTPBody - body.size()) co_return ErrBodyTooLarge();
    body.insert(body.end(), chunk, chunk + *n);
  }
}

}  // namespace

network::Task<Result<HTTP1Reply>> ReadHTTP1Response(network::BufferedConn& conn) {
  while (true) {
    auto head = co_await httpproxy::ReadHead(conn, true);
    if (!head) co_return head.error();
    int major = 0, minor = 0;
    httpproxy::ParseVersion(head->first, major, minor);
    int status = 0;
    auto [end, ec] = std::from_chars(head->second.data(), head->second.data() + head->second.size(), status);
    if (ec != std::errc{} || end != head->second.data() + head->second.size() || head->second.size() != 3)
      co_return Error::New("malformed HTTP status code " + head->second);
    // An interim response (100 Continue and the like) is followed by the real one.
    if (status >= 100 && status < 200 && status != 101) continue;
    HTTP1Reply reply;
    reply.response.status = status;
    reply.response.status_text = head->third.empty() ? head->second : head->second + " " + head->third;
    // HTTP/1.1 connections persist unless "close" is given; HTTP/1.0 ones end unless "keep-alive"
    // is given.
    const bool close = httpproxy::EqualFold(head->Get("Connection"), "close") ||
                       (major == 1 && minor == 0 && !httpproxy::EqualFold(head->Get("Connection"), "keep-alive"));
    Message& body = reply.response.body;
    // These statuses carry no body even if a length is stated, so waiting for one would hang.
    if (status == 204 || status == 304) {
      reply.reusable = !close;
      co_return reply;
    }
    // Tested before Content-Length because chunked framing overrides a length when both are
    // present.
    if (std::string_view coding = head->Get("Transfer-Encoding"); !coding.empty()) {
      if (!httpproxy::EqualFold(httpproxy::TrimBlanks(coding), "chunked"))
        co_return Error::New("unsupported transfer encoding: " + std::string(coding));
      if (Error err = co_await ReadChunked(conn, body)) co_return err;
      reply.reusable = !close;
    } else if (head->Has("Content-Length")) {
      size_t length = 0;
      if (!ParseSize(head->Get("Content-Length"), 10, length))
        co_return Error::New("bad Content-Length " + std::string(head->Get("Content-Length")));
      if (length > kMaxHTTPBody) co_return ErrBodyTooLarge();
      if (Error err = co_await ReadInto(conn, body, length)) co_return err;
      reply.reusable = !close;
    } else {
      // The end of the stream is the end of the body, so `reusable` keeps its false default.
      if (Error err = co_await ReadToEnd(conn, body)) co_return err;
    }
    co_return reply;
  }
}

}  // namespace quorlane::dns
