/*
 * Fetches one URL for a caller that waits on its own thread, while a coroutine on an I/O thread
 * does the network work. FetchRuleSet parses the URL, then starts Exchange, which reuses a kept
 * HTTP/2 connection or dials one and hands the request to GetOverHTTP2 or GetOverHTTP1; Deliver
 * carries the result back through a promise. On the HTTP/1.1 path, FetchAbort and IdleAbort cut a
 * request short by closing its connection, which ends the pending read or write.
 */
#include "core/route/rule/rule_set_fetch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <future>

#include <fmt/format.h>

#include "core/common/network/idle.h"
#include "core/common/network/io_pool.h"
#include "core/option/duration.h"
#include "core/route/rule/rule_set_fetch_h2.h"

namespace quorlane::rule {
namespace {

namespace http = boost::beast::http;

Result<FetchTarget> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return Error::New("parse url: " + parsed.error().message());
  FetchTarget t;
  const std::string scheme = parsed->scheme();
  if (scheme == "https")
    t.tls = true;
  else if (scheme != "http")
    return Error::New("unsupported protocol scheme \"" + scheme + "\"");
  // host_name() is empty when the URL names an IP address, so the address text is taken instead.
  t.host = parsed->host_name().empty() ? std::string(parsed->encoded_host_address()) : parsed->host_name();
  // The dialer and TLS take the bare host: "[::1]" becomes "::1".
  if (!t.host.empty() && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return Error::New("no host in request URL");
  t.port = parsed->has_port() ? parsed->port_number() : (t.tls ? 443 : 80);
  t.path_and_query = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.path_and_query += "?" + std::string(parsed->encoded_query());
  t.host_header = std::string(parsed->encoded_host_and_port());
  return t;
}

// Closes the connection in flight on its own thread when the context ends.
class FetchAbort {
 public:
  explicit FetchAbort(const Context& ctx) : ctx_(ctx) {}
  void Watch(const network::ConnPtr& conn) {
    // Weak, so that neither the callback nor the posted task keeps a finished connection alive; if
    // it is gone by then, nothing happens.
    std::weak_ptr<network::Conn> weak = conn;
    registration_ = ctx_.OnDone([weak, executor = conn->GetExecutor()] {
      boost::asio::post(executor, [weak] {
        if (auto c = weak.lock()) (void)c->Close();
      });
    });
  }

 private:
  Context ctx_;
  Context::Registration registration_;
};

// Closes the connection when nothing arrived on it for the idle time, so
// that a server that goes quiet fails the download; one that keeps
// sending, however slowly, is waited for.
class IdleAbort {
 public:
  IdleAbort(const network::ConnPtr& conn, std::chrono::nanoseconds idle) : idle_(idle) {
    std::weak_ptr<network::Conn> weak = conn;
    // The callback holds the flag through a shared pointer of its own and not through `this`. The
    // flag is set before the close, so that the read which fails because of it already finds the
    // time-out in Why().
    timer_ = network::IdleTimer::Start(conn->GetExecutor(), network::SystemClock(), idle, [expired = expired_, weak] {
      expired->store(true);
      if (auto c = weak.lock()) (void)c->Close();
    });
  }
  ~IdleAbort() { timer_->Stop(); }
  IdleAbort(const IdleAbort&) = delete;
  IdleAbort& operator=(const IdleAbort&) = delete;

  void Touch() { timer_->Touch(); }
  // `err`, or the idle time-out when that is what closed the connection.
  Error Why(Error err) const {
    // Closing makes the pending call fail with some connection error; the flag tells that the
    // timer was the cause.
    if (!expired_->load()) return err;
    return Error::Annotated("nothing received for " + option::FormatDuration(idle_), ErrTimeout());
  }

 private:
  std::chrono::nanoseconds idle_;
  std::shared_ptr<std::atomic<bool>> expired_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<network::IdleTimer> timer_;
};

// One GET over a connection of its own, which the server closes after its
// answer.
network::Task<Result<FetchResponse>> GetOverHTTP1(Context ctx, network::ConnPtr conn, const FetchTarget& target,
                                                  std::string etag, std::chrono::nanoseconds idle) {
  // Both guards are up before the first write, so a server that never takes the request is cut off
  // too.
  FetchAbort abort(ctx);
  abort.Watch(conn);
  IdleAbort stalled(conn, idle);
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: quorlane\r\n", target.path_and_query, target.host_header);
  if (!etag.empty()) request += "If-None-Match: " + etag + "\r\n";
  // The body is handed on as received, without decoding, hence "identity".
  request += "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
  if (Error e = co_await conn->Write(std::as_bytes(std::span(request)))) {
    (void)conn->Close();
    co_return stalled.Why(e);
  }
  stalled.Touch();
  http::response_parser<http::vector_body<uint8_t>> parser;
  parser.body_limit(kMaxRuleSetDownload);
  parser.header_limit(64 * 1024);
  std::vector<std::byte> buffer(16 * 1024);
  // Bytes at the front of the buffer that the parser has not used yet. With 100 held and 900 read,
  // 1000 are offered; if it uses 960, the last 40 move to the front for the next read.
  size_t held = 0;
  Error failure;
  while (!parser.is_done()) {
    auto n = co_await conn->Read(std::span(buffer).subspan(held));
    if (!n) {
      if (n.error().Is(ErrEOF())) {
        boost::beast::error_code ec;
        // A body with neither a length nor chunks ends with the connection, and this completes it;
        // one cut short of its Content-Length fails here.
        parser.put_eof(ec);
        if (ec || !parser.is_done()) failure = Error::New("unexpected EOF");
      } else {
        failure = n.error();
      }
      break;
    }
    stalled.Touch();
    held += *n;
    // The parser takes the head and the body in separate calls, so feed it
    // until it has used what it can.
    size_t used = 0;
    boost::beast::error_code ec;
    while (used < held && !parser.is_done()) {
      const size_t step = parser.put(boost::asio::buffer(buffer.data() + used, held - used), ec);
      // need_more only asks for another read; it is no failure.
      if (ec == http::error::need_more) ec = {};
      if (ec || step == 0) break;
      used += step;
    }
    if (ec) {
      failure = ec == http::error::body_limit
                    ? ErrRuleSetTooLarge()
                    : Error::New(ec.message());
      break;
    }
    std::memmove(buffer.data(), buffer.data() + used, held - used);
    held -= used;
    // A buffer still full after parsing leaves the next read no room, so 16384 unused bytes end
    // the request.
    if (held == buffer.size()) {
      failure = Error::New("response header too large");
      break;
    }
    // A not-modified or failing answer needs no body.
    if (parser.is_header_done() && parser.get().result_int() != 200) break;
  }
  (void)conn->Close();
  // Once the head of a non-200 answer is in, its status is the result even if reading the body
  // failed: a 404 with a broken body is still reported as 404.
  if (failure && !(parser.is_header_done() && parser.get().result_int() != 200)) co_return stalled.Why(failure);
  if (ctx.Done()) co_return ctx.Err();
  FetchResponse out;
  auto& response = parser.get();
  out.status = response.result_int();
  out.reason = std::string(response.reason());
  out.etag = std::string(response[http::field::etag]);
  if (out.status == 200) out.body = std::move(response.body());
  co_return out;
}

// HTTP/2 when the server's TLS handshake chose it (over the connection kept
// for the server, when there is one), HTTP/1.1 otherwise.
network::Task<Result<FetchResponse>> Exchange(Context ctx, adapter::HTTPClient& client, FetchTarget target,
                                              std::string etag, std::chrono::nanoseconds idle) {
  // A plain "http" target has no kept connection, as HTTP/2 is chosen only in the TLS handshake.
  // `kept` here and `h2` below hold the shared client alive until the request, which uses it by
  // reference, has ended.
  if (target.tls)
    if (auto kept = KeptHTTP2(client, target)) co_return co_await GetOverHTTP2(ctx, *kept, target, std::move(etag));
  auto dialed = co_await DialFetchTarget(ctx, client.Dialer(), target);
  if (!dialed) co_return dialed.error();
  if (dialed->http2) {
    auto h2 = KeepHTTP2(client, target, std::move(dialed->http2), idle);
    co_return co_await GetOverHTTP2(ctx, *h2, target, std::move(etag));
  }
  co_return co_await GetOverHTTP1(ctx, std::move(dialed->http1), target, std::move(etag), idle);
}

// `done` points into the stack frame of FetchRuleSet, which waits there until the value is set.
network::Task<void> Deliver(network::Task<Result<FetchResponse>> task, std::promise<Result<FetchResponse>>* done) {
  Result<FetchResponse> result = co_await std::move(task);
  done->set_value(std::move(result));
}

}  // namespace

Result<FetchResponse> FetchRuleSet(const Context& ctx, adapter::HTTPClient& client, const std::string& url,
                                   const std::string& etag, std::chrono::nanoseconds idle) {
  auto target = ParseTarget(url);
  if (!target) return target.error();
  if (ctx.Done()) return ctx.Err();
  auto executor = network::IoPoolFromContext(ctx).Next();
  std::promise<Result<FetchResponse>> done;
  // The coroutine refers to `client` without owning it, which works because this function does not
  // return before the result is in.
  auto task = Exchange(ctx, client, std::move(*target), etag, idle);
  boost::asio::co_spawn(executor, Deliver(std::move(task), &done), [&done](std::exception_ptr fault) {
    // If the coroutine throws, Deliver may have set no value, and get() below would then wait
    // forever without this.
    if (fault) done.set_value(Error::New("rule-set download failed"));
  });
  // On an I/O thread this wait could block the very coroutine it waits for.
  return done.get_future().get();
}

std::string RedactURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return url;
  boost::urls::url copy(*parsed);
  copy.remove_password();
  return std::string(copy.buffer());
}

}  // namespace quorlane::rule
