#include "core/protocol/http/wire/forward.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <tuple>

#include <fmt/format.h>

#include "core/protocol/http/wire/pipe.h"
#include "core/protocol/http/wire/server.h"

namespace quorlane::httpproxy {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using network::BufferedConn;
using network::Conn;
using network::Task;

// Response head lines (cookies, policies) run longer than request lines.
constexpr size_t kResponseReadAhead = 16 * 1024;
constexpr size_t kBodyChunk = 16 * 1024;

Task<Error> WriteText(Conn& conn, std::string_view text) {
  co_return co_await conn.Write(std::as_bytes(std::span(text)));
}

// Copies `n` bytes from `src` (its read-ahead first) to `dst`.
Task<Error> CopyLength(BufferedConn& src, Conn& dst, uint64_t n) {
  std::array<std::byte, kBodyChunk> buf;
  while (n > 0) {
    auto got = co_await src.Read(std::span(buf).first(static_cast<size_t>(std::min<uint64_t>(n, buf.size()))));
    if (!got) co_return got.error().Is(ErrEOF()) ? Error::New("unexpected EOF in message body") : got.error();
    if (Error e = co_await dst.Write(std::span(buf).first(*got))) co_return e;
    n -= *got;
  }
  co_return Error{};
}

// Copies a chunked body chunk by chunk: in plain chunks again when
// `chunked` (extensions and trailer fields are not kept), else only the
// data, for a reader that reads to the end of the connection.
Task<Error> CopyChunked(BufferedConn& src, Conn& dst, bool chunked) {
  for (;;) {
    auto line = co_await src.ReadLine();
    if (!line) co_return line.error();
    auto size = ParseChunkSize(*line);
    if (!size) co_return size.error();
    if (*size == 0) {
      for (;;) {
        auto trailer = co_await src.ReadLine();
        if (!trailer) co_return trailer.error();
        if (trailer->empty()) break;
      }
      if (!chunked) co_return Error{};
      co_return co_await WriteText(dst, "0\r\n\r\n");
    }
    if (chunked)
      if (Error e = co_await WriteText(dst, fmt::format("{:x}\r\n", *size))) co_return e;
    if (Error e = co_await CopyLength(src, dst, *size)) co_return e;
    auto end = co_await src.ReadLine();
    if (!end) co_return end.error();
    if (!end->empty()) co_return Error::Annotated("malformed chunk end", ErrMalformedHead());
    if (chunked)
      if (Error e = co_await WriteText(dst, "\r\n")) co_return e;
  }
}

// Copies up to the end of `src`, in chunks when `chunked`.
Task<Error> CopyToEnd(BufferedConn& src, Conn& dst, bool chunked) {
  std::array<std::byte, kBodyChunk> buf;
  for (;;) {
    auto got = co_await src.Read(buf);
    if (!got) {
      if (!got.error().Is(ErrEOF())) co_return got.error();
      if (!chunked) co_return Error{};
      co_return co_await WriteText(dst, "0\r\n\r\n");
    }
    if (chunked)
      if (Error e = co_await WriteText(dst, fmt::format("{:x}\r\n", *got))) co_return e;
    if (Error e = co_await dst.Write(std::span(buf).first(*got))) co_return e;
    if (chunked)
      if (Error e = co_await WriteText(dst, "\r\n")) co_return e;
  }
}

// Copies a body framed as `framing`; one without a length goes on in
// chunks when `chunked`, else as it is.
Task<Error> CopyBody(BufferedConn& src, Conn& dst, const BodyFraming& framing, bool chunked) {
  switch (framing.kind) {
    case BodyFraming::Kind::kNone:
      co_return Error{};
    case BodyFraming::Kind::kLength:
      co_return co_await CopyLength(src, dst, framing.length);
    case BodyFraming::Kind::kChunked:
      co_return co_await CopyChunked(src, dst, chunked);
    case BodyFraming::Kind::kToEnd:
      co_return co_await CopyToEnd(src, dst, chunked);
  }
  co_return Error{};
}

// The fields that tell the client whether its connection stays open.
void SetPersistence(Head& response, bool keep_alive) {
  if (keep_alive) {
    response.Set("Proxy-Connection", "keep-alive");
    response.Set("Connection", "keep-alive");
    response.Set("Keep-Alive", "timeout=4");
  } else {
    response.Set("Connection", "close");
  }
}

// The head sent to the server: origin form, the URL's host, this hop's
// fields removed, and the server asked to close after its response (each
// request has a connection of its own).
std::string ServerHead(const Head& request, const ProxyTarget& target, const BodyFraming& framing) {
  Head out = request;
  RemoveHopByHop(out);
  // The proxy answers an expectation itself before it reads the body.
  out.Remove("Expect");
  out.Remove("Host");
  out.headers.insert(out.headers.begin(), Header{"Host", HostField(target.authority)});
  if (framing.kind == BodyFraming::Kind::kChunked) out.Set("Transfer-Encoding", "chunked");
  out.Set("Connection", "close");
  out.second = target.path;
  out.third = "HTTP/1.1";
  return out.Serialize();
}

// One forwarded exchange; the two halves run side by side, so a server
// that answers before it has read the whole body does not stall.
struct Exchange {
  BufferedConn& client;
  const Head& request;
  Pipe pipe;
  std::shared_ptr<BufferedConn> server;
  bool body_sent = false;
  bool response_done = false;
  bool client_written = false;  // some of the response reached the client
  bool keep_alive = false;

  // Writes head and body into the routed stream.
  Task<Error> Send(std::string head, BodyFraming framing) {
    Error err = co_await WriteText(*pipe.proxy, head);
    if (!err) err = co_await CopyBody(client, *pipe.proxy, framing, true);
    if (err) {
      // The response side must not wait for a request that will not come.
      if (!response_done) (void)pipe.proxy->Close();
      co_return err;
    }
    body_sent = true;
    co_return Error{};
  }

  // Reads the response and relays it; `keep_alive` tells whether it was
  // framed so that the connection may carry another request.
  Task<Error> Receive(bool wants_keep_alive) {
    auto response = co_await ReadHead(*server, true);
    // Interim responses are this hop's; the final one follows.
    while (response && StatusCode(*response) >= 100 && StatusCode(*response) < 200 && StatusCode(*response) != 101)
      response = co_await ReadHead(*server, true);
    // (g++ 12 runs both arms of a conditional whose arms await.)
    Result<bool> result = false;
    if (response)
      result = co_await Relay(std::move(*response), wants_keep_alive);
    else
      result = co_await BadGateway(wants_keep_alive);
    response_done = true;
    // A body the client is still sending cannot be read any more.
    if (!body_sent) {
      (void)client.SetReadDeadline(std::chrono::steady_clock::now());
      (void)pipe.proxy->Close();
    }
    if (!result) co_return result.error();
    keep_alive = *result;
    co_return Error{};
  }

  Task<Result<bool>> Relay(Head response, bool wants_keep_alive) {
    auto framing = ResponseFraming(response, request.first);
    if (!framing) co_return co_await BadGateway(wants_keep_alive);
    RemoveHopByHop(response);
    response.first = "HTTP/1.1";
    const bool old_client = request.third == "HTTP/1.0";
    // A body without a length goes to an HTTP/1.1 client in chunks; an
    // HTTP/1.0 client reads it to the end of the connection.
    const bool unsized =
        framing->kind == BodyFraming::Kind::kChunked || framing->kind == BodyFraming::Kind::kToEnd;
    if (unsized && !old_client) {
      response.Remove("Content-Length");
      response.Set("Transfer-Encoding", "chunked");
    }
    const bool keep_alive = wants_keep_alive && !(unsized && old_client);
    SetPersistence(response, keep_alive);
    client_written = true;
    if (Error e = co_await WriteText(client, response.Serialize())) co_return e;
    if (Error e = co_await CopyBody(*server, client, *framing, !old_client)) co_return e;
    co_return keep_alive;
  }

  Task<Result<bool>> BadGateway(bool wants_keep_alive) {
    if (client_written) co_return Error::New("http: response from the server cut short");
    static constexpr std::string_view kBody = "Bad Gateway\n";
    Head reply{"HTTP/1.1", "502", "Bad Gateway", {}};
    reply.Set("Content-Type", "text/plain; charset=utf-8");
    reply.Set("Content-Length", std::to_string(kBody.size()));
    SetPersistence(reply, wants_keep_alive);
    client_written = true;
    if (Error e = co_await WriteText(client, reply.Serialize() + std::string(kBody))) co_return e;
    co_return wants_keep_alive;
  }
};

}  // namespace

Task<Result<bool>> ForwardRequest(Context ctx, BufferedConn& client, const Head& request, const ProxyTarget& target,
                                  adapter::StreamSink& streams, network::TaskGroup& routes,
                                  adapter::InboundContext metadata) {
  auto framing = RequestFraming(request);
  if (!framing) {
    (void)co_await WriteText(client, EncodeResponse("400 Bad Request"));
    co_return Answered(framing.error());
  }
  if (EqualFold(TrimBlanks(request.Get("Expect")), "100-continue"))
    if (Error e = co_await WriteText(client, "HTTP/1.1 100 Continue\r\n\r\n")) co_return e;

  Exchange x{client, request, NewPipe(client.GetExecutor(), client.RemoteAddr(), client.LocalAddr()), nullptr};
  x.server = BufferedConn::From(x.pipe.proxy, kResponseReadAhead);
  metadata.destination = target.destination;
  auto route = [](adapter::StreamSink& streams, Context ctx, network::ConnPtr routed,
                  adapter::InboundContext metadata) -> Task<void> {
    (void)co_await streams.NewStream(std::move(ctx), std::move(routed), std::move(metadata));
  };
  network::ConnPtr routed = x.pipe.routed;
  routes.Spawn(routed->GetExecutor(), route(streams, std::move(ctx), routed, std::move(metadata)),
               [routed] { (void)routed->Close(); });

  auto [sent, received] = co_await (x.Send(ServerHead(request, target, *framing), *framing) &&
                                    x.Receive(WantsKeepAlive(request)));
  (void)x.pipe.proxy->Close();
  (void)client.SetReadDeadline(network::kNoDeadline);
  if (received) co_return received;
  // A request body not read to its end leaves the connection unusable.
  co_return x.keep_alive && !sent && x.body_sent;
}

}  // namespace quorlane::httpproxy
