// The HTTP/2 server session of the management API: the fuzzer's bytes as
// what a client sends after its preface, cut in two where the first byte
// says, every finished request answered with a body. Checks that requests
// come out within the session's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/experimental/clashapi/h2_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorlane::clashapi::H2ServerSession;
  namespace http = quorlane::clashapi::http;
  static const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (size == 0) return 0;
  size_t cut = data[0] % size;
  auto input = std::as_bytes(std::span(data + 1, size - 1));
  H2ServerSession session;
  std::string out;
  (void)session.Send(out);
  if (session.Receive(std::as_bytes(std::span(kPreface)))) std::abort();
  for (auto piece : {input.first(std::min(cut, input.size())), input.subspan(std::min(cut, input.size()))}) {
    if (session.Receive(piece)) break;
    while (auto pending = session.NextRequest()) {
      if (pending->request.body().size() > H2ServerSession::kMaxBodyBytes) std::abort();
      quorlane::clashapi::Response reply{http::status::ok, 11};
      reply.set(http::field::content_type, "text/plain");
      reply.body() = std::string(pending->request.target()) + "\n";
      session.Respond(pending->stream_id, reply);
    }
    out.clear();
    if (session.Send(out)) break;
  }
  return 0;
}
