/*
 * Reads a connection until a complete response head is buffered, parses it, and returns it with
 * the surplus bytes, which the caller must consume before reading the connection again.
 */
#include "core/transport/v2ray/http1/client_head.h"

namespace quorlane::v2ray::http1 {

network::Task<Result<ReadReply>> ReadResponse(network::Conn& conn) {
  std::string buf(kResponseBuffer, '\0');
  size_t have = 0;
  for (;;) {
    if (have == buf.size()) co_return Error::New("malformed HTTP response: head exceeds the read buffer");
    auto n = co_await conn.Read(std::as_writable_bytes(std::span(buf).subspan(have)));
    if (!n) co_return n.error().Is(ErrEOF()) ? Error::New("unexpected EOF") : n.error();
    // The blank line may be split between reads, so the search backs up three bytes: with 100 held
    // it starts at 97, which is added back to end below.
    size_t scan_from = have >= 3 ? have - 3 : 0;
    have += *n;
    size_t end = FindHeadEnd(std::as_bytes(std::span(buf).subspan(scan_from, have - scan_from)));
    if (!end) continue;
    end += scan_from;
    auto head = ParseResponseHead(std::string_view(buf).substr(0, end));
    if (!head) co_return head.error();
    co_return ReadReply{std::move(*head), buf.substr(end, have - end)};
  }
}

}  // namespace quorlane::v2ray::http1
