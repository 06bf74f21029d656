/*
 * Measures the delay of one HEAD exchange through a given dialer. URLTest parses the link, dials,
 * performs a TLS handshake for https, runs Exchange and converts the elapsed time with DelayOf.
 * Once the connection is up, errors are gathered in one variable so that the paths meet at a
 * single close. A CloseOnDone guard ties the connection in use to the caller's context.
 */
#include "core/transport/urltest/urltest.h"

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "core/protocol/http/wire/head.h"
#include "core/common/network/buffered_conn.h"
#include "core/transport/tls/client.h"

#ifndef QUORLANE_URL_TEST_HOST
#define QUORLANE_URL_TEST_HOST "probe.corvane.app"
#endif

namespace quorlane::urltest {
namespace {

struct Target {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string request_target;
  std::string host_header;
};

Result<Target> ParseTarget(const std::string& link) {
  auto parsed = boost::urls::parse_absolute_uri(link);
  if (!parsed) return Error::New(fmt::format("parse \"{}\": {}", link, parsed.error().message()));
  Target t;
  t.scheme = parsed->scheme();
  std::transform(t.scheme.begin(), t.scheme.end(), t.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  t.host = parsed->host_type() == boost::urls::host_type::name ? parsed->host_name()
                                                               : std::string(parsed->encoded_host_address());
  // An address in brackets is dialled without them: "[::1]" becomes "::1". The Host header below
  // keeps the URL's own form.
  if (t.host.size() > 1 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (parsed->has_port())
    t.port = parsed->port_number();
  else if (t.scheme == "http")
    t.port = 80;
  else if (t.scheme == "https")
    t.port = 443;
  t.request_target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.request_target += "?" + std::string(parsed->encoded_query());
  t.host_header = std::string(parsed->encoded_host_and_port());
  return t;
}

// Closes the connection in flight, on its own thread, when the caller's
// context ends: reads and writes wait on the socket, not on the context.
class CloseOnDone {
 public:
  CloseOnDone(const Context& ctx, const network::ConnPtr& conn) {
    // The callback holds a weak pointer, so a pending registration does not keep the connection
    // alive.
    std::weak_ptr<network::Conn> weak = conn;
    registration_ = ctx.OnDone([weak, executor = conn->GetExecutor()] {
      boost::asio::post(executor, [weak] {
        if (auto c = weak.lock()) (void)c->Close();
      });
    });
  }

 private:
  Context::Registration registration_;
};

// Sends the HEAD request and reads the answer's head; an answer to HEAD
// has no body to read.
network::Task<Error> Exchange(const network::ConnPtr& conn, const Target& target) {
  std::string request = fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: quorlane\r\nConnection: close\r\n\r\n",
                                    target.request_target, target.host_header);
  // Write gets a view of the request, which stays valid because the string lives in this
  // coroutine's frame until the write has ended.
  if (Error err = co_await conn->Write(std::as_bytes(std::span(request)))) co_return err;
  network::BufferedConn reader(conn);
  auto head = co_await httpproxy::ReadHead(reader, true);
  if (!head) co_return head.error();
  co_return Error{};
}

}  // namespace

const std::string& DefaultURL() {
  static const std::string url = std::string("https://") + QUORLANE_URL_TEST_HOST + "/generate_204";
  return url;
}

uint16_t DelayOf(std::chrono::nanoseconds elapsed) {
  // 1.9 ms gives 1, 0.4 ms gives 0 and 70 s gives 65535; the cap is applied before the narrowing
  // cast.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms <= 0) return 0;
  return static_cast<uint16_t>(std::min<int64_t>(ms, 65535));
}

network::Task<Result<uint16_t>> URLTest(Context ctx, std::string link, network::DialerPtr dialer) {
  if (link.empty()) link = DefaultURL();
  auto target = ParseTarget(link);
  if (!target) co_return target.error();

  auto start = std::chrono::steady_clock::now();
  auto dialed = co_await dialer->DialContext(ctx, "tcp", network::Socksaddr::FromHost(target->host, target->port));
  if (!dialed) co_return dialed.error();
  network::ConnPtr conn = std::move(dialed).value();
  // The clock restarts here when the handshake is still to come with the first write, which leaves
  // the dial out of the delay.
  if (auto* early = network::FindIn<&network::StreamLayer::early>(*conn); early && early->NeedHandshakeForWrite())
    start = std::chrono::steady_clock::now();

  // The deadline is set before the TLS handshake, so handshake and exchange share the one
  // allowance; the dial has already ended by then.
  auto closer = std::make_unique<CloseOnDone>(ctx, conn);
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + kClientTimeout);
  Error err;
  if (target->scheme == "https") {
    option::OutboundTLSOptions options;
    options.enabled = true;
    options.server_name = target->host;
    options.alpn = {"http/1.1"};
    auto config = tls::NewSTDClient(ctx, nullptr, target->host, options);
    if (!config) {
      err = config.error();
    } else {
      auto secured = co_await tls::ClientHandshake(ctx, conn, **config);
      if (!secured) {
        err = secured.error();
      } else {
        conn = std::move(secured).value();
        // The new guard is built before the old one is destroyed, so the context is watched
        // without a gap while conn changes to the TLS connection.
        closer = std::make_unique<CloseOnDone>(ctx, conn);
      }
    }
  } else if (target->scheme != "http") {
    err = Error::New(fmt::format("unsupported protocol scheme \"{}\"", target->scheme));
  }
  if (!err) err = co_await Exchange(conn, *target);
  // Taken before the close, so closing adds nothing to the delay.
  auto elapsed = std::chrono::steady_clock::now() - start;
  closer.reset();
  (void)conn->Close();
  if (err) {
    // When the context ended, the exchange usually fails only because the guard closed the
    // connection, so the context's own error is returned instead.
    if (ctx.Done() && ctx.Err()) co_return ctx.Err();
    co_return err;
  }
  co_return DelayOf(elapsed);
}

}  // namespace quorlane::urltest
