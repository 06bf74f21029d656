/*
 * Turns accepted HTTP requests into streams for the upstream handler. The inner http1 server calls
 * ServeHTTP for an HTTP/1.1 request and ServeHTTP2 for an HTTP/2 connection; both put requests
 * through Check and log refusals through Refused. ServeHTTP awaits the handler itself, while
 * ServeHTTP2 starts a session whose streams AcceptHTTP2 passes to HandOver, which runs each on its
 * own task. The mutex mu_ guards closed_ and the session list, so that Close reaches the HTTP/2
 * connections, then their tasks, then the inner server.
 */
#include "core/transport/v2ray/http/server.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>

#include "core/common/log/id.h"
#include "core/common/network/as_tuple.h"
#include "core/common/network/replay.h"

namespace quorlane::v2ray::http {

Server::Server(Context ctx, adapter::LoggerPtr logger, const option::V2RayHTTPOptions& options,
               tls::TLSServerConfigPtr tls, std::shared_ptr<adapter::UpstreamHandler> handler)
    : ctx_(ctx),
      logger_(logger),
      handler_(std::move(handler)),
      hosts_(options.host.begin(), options.host.end()),
      path_(options.path),
      method_(options.method),
      idle_timeout_(options.idle_timeout.value) {
  // Gives the prefix a leading slash; an empty path becomes "/", which admits every path that
  // starts with a slash.
  if (path_.empty() || path_.front() != '/') path_.insert(path_.begin(), '/');
  response_headers_.emplace_back("Cache-Control", "no-store");
  for (const auto& entry : options.headers.Build()) {
    const std::string& name = entry.first;
    if (entry.second.empty()) continue;
    // A configured header replaces an entry of the same name, so a configured Cache-Control
    // overrides the default above instead of being sent beside it.
    auto same = std::find_if(response_headers_.begin(), response_headers_.end(),
                             [&name](const auto& h) { return h.first == name; });
    if (same != response_headers_.end()) same->second = entry.second.back();
    else response_headers_.emplace_back(name, entry.second.back());
  }
  if (tls) {
    auto protos = tls->NextProtos();
    // Without "h2" in the list TLS could not negotiate HTTP/2, so it is put in front: a configured
    // list of just "http/1.1" becomes "h2", "http/1.1".
    if (protos.empty()) protos = {"h2", "http/1.1"};
    else if (std::find(protos.begin(), protos.end(), "h2") == protos.end()) protos.insert(protos.begin(), "h2");
    tls->SetNextProtos(protos);
  }
  // Comes last because it moves ctx, logger and tls away; the members took copies of the first
  // two, and the protocol list had to be set before tls was gone.
  http_ = std::make_unique<http1::Server>(
      std::move(ctx), std::move(logger), std::move(tls),
      [this](Context c, const http1::RequestHead& r, http1::Exchange& e) { return ServeHTTP(std::move(c), r, e); },
      [this](Context c, network::ConnPtr conn, network::Socksaddr remote) {
        return ServeHTTP2(std::move(c), std::move(conn), remote);
      });
}

// The first failing test decides the answer, in the order host, path, method. An empty host list
// or method admits any value. The path is a plain prefix test, so "/ray" also admits "/rays" and
// "/ray/1", while host and method must match exactly, case included.
std::optional<mux::H2Refusal> Server::Check(std::string_view host, std::string_view path,
                                            std::string_view method) const {
  if (!hosts_.empty() && std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end())
    return mux::H2Refusal{400, Error::New("bad host: " + std::string(host))};
  if (!path.starts_with(path_)) return mux::H2Refusal{404, Error::New("bad path: " + std::string(path))};
  if (!method_.empty() && method != method_)
    return mux::H2Refusal{404, Error::New("bad method: " + std::string(method))};
  return std::nullopt;
}

void Server::Refused(const Context& ctx, const network::Socksaddr& remote, const Error& reason) const {
  if (logger_) logger_->ErrorContext(ctx, "process connection from ", remote.String(), ": ", reason);
}

network::Task<void> Server::ServeHTTP(Context ctx, const http1::RequestHead& request, http1::Exchange& exchange) {
  auto host = http1::FirstValue(request.headers, "Host").value_or("");
  if (auto refusal = Check(host, request.path, request.method)) {
    (void)co_await exchange.Reply(refusal->status);
    Refused(ctx, exchange.Remote(), refusal->reason);
    co_return;
  }
  // A declared body is read whole before the stream starts and is the
  // first thing the handler reads.
  std::string behind = exchange.TakeBehind();
  std::string body;
  size_t length = 0;
  if (auto declared = http1::FirstValue(request.headers, "Content-Length")) {
    // The whole value must be digits: "12x" stops the parse before the end and is refused, and a
    // number too large for size_t sets ec.
    auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    Error bad;
    if (ec != std::errc() || end != declared->data() + declared->size())
      bad = Error::New("invalid content length: " + std::string(*declared));
    else if (length > kMaxRequestBody)
      bad = Error::New("request body of " + std::to_string(length) + " bytes is over the limit of " +
                       std::to_string(kMaxRequestBody));
    if (bad) {
      Refused(ctx, exchange.Remote(), Wrap("read request", bad));
      co_return;
    }
  }
  if (length > 0) {
    // Splits what arrived with the head: with a length of 10 and 25 bytes behind, the body takes
    // 10 and the other 15 stay in behind as stream data.
    body = behind.substr(0, std::min(length, behind.size()));
    behind.erase(0, body.size());
    std::vector<std::byte> more(length - body.size());
    size_t got = 0;
    // A read may return less than asked, so this goes on until the declared length is complete. A
    // body that ends early drops the request before any response head is sent.
    while (got < more.size()) {
      auto n = co_await exchange.conn().Read(std::span(more).subspan(got));
      if (!n) {
        Refused(ctx, exchange.Remote(), Wrap("read request", n.error()));
        co_return;
      }
      got += *n;
    }
    body.append(reinterpret_cast<const char*>(more.data()), more.size());
  }
  if (Error err = co_await exchange.ReplyOpen(200, response_headers_)) {
    Refused(ctx, exchange.Remote(), Wrap("write response", err));
    co_return;
  }
  // Taken only after the 200 head is written, since the reply goes through the exchange and the
  // handler then owns the raw connection.
  network::ConnPtr conn = exchange.Hijack();
  if (!conn) {
    Refused(ctx, exchange.Remote(), Wrap("hijack conn", ErrClosed()));
    co_return;
  }
  std::vector<network::Buffer> held;
  // Held in the order they came, body before the bytes that followed it, so the handler sees an
  // unbroken stream.
  if (!body.empty()) held.push_back(network::Buffer::Copy(std::as_bytes(std::span(body))));
  if (!behind.empty()) held.push_back(network::Buffer::Copy(std::as_bytes(std::span(behind))));
  if (!held.empty()) conn = std::make_shared<network::ReplayConn>(std::move(conn), std::move(held));
  auto source = http1::SourceAddress(request, exchange.Remote());
  adapter::FlowEnds ends{source, {}, nullptr};
  (void)co_await handler_->NewStream(http1::DupContext(ctx), std::move(conn), std::move(ends));
}

network::Task<void> Server::ServeHTTP2(Context ctx, network::ConnPtr conn, network::Socksaddr remote) {
  // Keeps the server alive while this coroutine runs, as the check below captures a bare this.
  auto self = shared_from_this();
  // Sources by stream, noted by the check and taken when it is accepted.
  auto sources = std::make_shared<SourceMap>();
  auto exchange = std::make_shared<mux::H2Exchange>();
  exchange->response_headers.reserve(response_headers_.size());
  for (const auto& [name, value] : response_headers_) {
    // HTTP/2 requires field names in lower case.
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    exchange->response_headers.emplace_back(std::move(lower), value);
  }
  exchange->check = [this, ctx, remote, sources](const mux::H2Request& req) -> std::optional<mux::H2Refusal> {
    // The query is cut off and the rest unescaped before the prefix test; without a '?' find gives
    // npos and substr keeps the whole path. A path that cannot be unescaped is refused with 404.
    auto path = http1::UnescapePath(req.path.substr(0, req.path.find('?')));
    auto refusal = path ? Check(req.authority, *path, req.method)
                        : std::optional<mux::H2Refusal>(mux::H2Refusal{404, Error::New("bad path: " + req.path)});
    if (refusal) {
      Refused(ctx, remote, refusal->reason);
      return refusal;
    }
    http1::RequestHead head;
    for (const auto& [n, v] : req.headers)
      if (n == "x-forwarded-for") head.headers.emplace_back("X-Forwarded-For", v);
    std::lock_guard lock(sources->first);
    // Reached only by requests that passed, so refused ones leave no entry behind.
    sources->second[req.stream_id] = http1::SourceAddress(head, remote);
    return std::nullopt;
  };
  auto session = mux::NewH2Session(conn, false, mux::KeepAlive{}, exchange);
  {
    std::lock_guard lock(mu_);
    // Tested under the lock that Close takes to set it: either Close finds this session in the
    // list, or this sees closed_ and gives up. Without that, a connection arriving during Close
    // could be missed.
    if (closed_) {
      (void)conn->Close();
      co_return;
    }
    sessions_.push_back(session);
  }
  session->Start();
  // Streams accepted so far, which tell the idle watch the connection is in use.
  auto accepted = std::make_shared<std::atomic<uint64_t>>(0);
  if (idle_timeout_.count() > 0) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Whichever side finishes first cancels the other, so the watch ends with the accept loop and
    // the loop ends once the watch has closed the session.
    co_await (AcceptHTTP2(ctx, session, remote, sources, accepted) || WatchIdle(session, accepted, idle_timeout_));
    co_return;
  }
  co_await AcceptHTTP2(ctx, session, remote, sources, accepted);
}

network::Task<void> Server::WatchIdle(mux::SessionPtr session, std::shared_ptr<std::atomic<uint64_t>> accepted,
                                      std::chrono::nanoseconds idle) {
  // Checked four times per time-out: a connection is closed between one
  // and one and a quarter time-outs after its last stream ended.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The floor of one millisecond keeps a tiny time-out from making the timer spin.
  auto step = std::max<std::chrono::nanoseconds>(idle / 4, std::chrono::milliseconds(1));
  auto idle_since = std::chrono::steady_clock::now();
  uint64_t seen = accepted->load();
  for (;;) {
    timer.expires_after(step);
    auto [ec] = co_await timer.async_wait(network::kTuple);
    if (ec || session->IsClosed()) co_return;
    auto now = std::chrono::steady_clock::now();
    uint64_t count = accepted->load();
    // The count catches streams that came and went between two checks: NumStreams is 0 again, but
    // a count gone from 4 to 5 still restarts the idle time.
    if (session->NumStreams() > 0 || count != seen) {
      seen = count;
      idle_since = now;
    } else if (now - idle_since >= idle) {
      session->Close();
      co_return;
    }
  }
}

network::Task<void> Server::AcceptHTTP2(Context ctx, mux::SessionPtr session, network::Socksaddr remote,
                                        std::shared_ptr<SourceMap> sources,
                                        std::shared_ptr<std::atomic<uint64_t>> accepted) {
  for (;;) {
    auto stream = co_await session->Accept();
    // Accept fails once the session is over, which is the way out of this loop.
    if (!stream) break;
    accepted->fetch_add(1);
    network::Socksaddr source = remote;
    {
      std::lock_guard lock(sources->first);
      auto it = sources->second.find((*stream)->Id());
      if (it != sources->second.end()) {
        source = it->second;
        // Each entry is used once; removing it keeps the map from growing with every stream of a
        // long connection.
        sources->second.erase(it);
      }
    }
    // Each stream gets a log id of its own, so that streams sharing a connection can be told
    // apart.
    HandOver(log::ContextWithNewID(ctx_), std::move(*stream), source);
  }
}

network::Task<Error> Server::Serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener) {
  // Holds the server until the accept loop returns, since the callbacks given to http_ use a bare
  // this.
  auto self = shared_from_this();
  co_return co_await http_->Serve(std::move(listener));
}

network::Task<Error> Server::ServePacket(std::shared_ptr<network::UdpPacketConn>) {
  co_return network::ErrInvalidArgument();
}

void Server::HandOver(Context ctx, network::ConnPtr stream, network::Socksaddr source) {
  // Captures nothing and takes all it needs as parameters, which are kept in the coroutine's
  // frame. Captures would live in the lambda object, which is gone when HandOver returns while the
  // task may still run.
  auto serve = [](std::shared_ptr<adapter::UpstreamHandler> handler, Context ctx, network::ConnPtr stream,
                  adapter::FlowEnds ends) -> network::Task<void> {
    (void)co_await handler->NewStream(std::move(ctx), std::move(stream), std::move(ends));
  };
  // A second reference for the stop callback, taken, like the executor, before stream is moved
  // into the task.
  network::ConnPtr stop = stream;
  auto executor = stream->GetExecutor();
  streams_.Spawn(executor, serve(handler_, std::move(ctx), std::move(stream), {source, {}, nullptr}),
                 [stop = std::move(stop)] { (void)stop->Close(); });
}

Error Server::Close() {
  std::vector<mux::SessionPtr> sessions;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& w : sessions_)
      if (auto s = w.lock()) sessions.push_back(std::move(s));
  }
  // Sessions are closed after mu_ is released, through strong pointers that keep them alive
  // meanwhile.
  for (auto& s : sessions) s->Close();
  streams_.StopAll();
  return http_->Close();
}

Result<ServerTransportPtr> NewServer(const Context& ctx, adapter::LoggerPtr logger,
                                     const option::V2RayHTTPOptions& options, tls::TLSServerConfigPtr tls,
                                     std::shared_ptr<adapter::UpstreamHandler> handler) {
  return ServerTransportPtr(std::make_shared<Server>(ctx, std::move(logger), options, std::move(tls), std::move(handler)));
}

}  // namespace quorlane::v2ray::http
