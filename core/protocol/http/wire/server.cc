#include "core/protocol/http/wire/server.h"

#include "core/common/network/replay.h"
#include "core/common/quote.h"
#include "core/protocol/http/wire/codec.h"
#include "core/protocol/http/wire/forward.h"
#include "core/protocol/http/wire/forward_head.h"
#include "core/protocol/http/wire/head.h"

namespace quorlane::httpproxy {
namespace {

using network::Task;

Task<Error> Respond(network::Conn& conn, std::string_view status, std::string_view extra = {}) {
  const std::string response = EncodeResponse(status, extra);
  co_return co_await conn.Write(std::as_bytes(std::span(response)));
}

const Error& ErrAnswered() {
  static const Error& e = *new Error(Error::New("answered"));
  return e;
}

// The user the request authenticates, or the error that refuses it (the
// texts name the user, never the password or the header).
Result<std::string> Authenticate(const Head& request, const auth::Authenticator& authenticator) {
  auto credentials = ParseBasicCredentials(request.Get("Proxy-Authorization"));
  if (!credentials) return credentials.error();
  if (!authenticator.Verify(credentials->user, credentials->password))
    return Error::New("http: authentication failed, username=" + Escape(credentials->user));
  return std::move(credentials->user);
}

// An upgrade request as its server gets it: origin form, without the
// fields meant for the proxy; the upgrade's own fields stay.
std::string UpgradeHead(Head request, std::string path) {
  request.Remove("Proxy-Connection");
  request.Remove("Proxy-Authorization");
  request.second = std::move(path);
  return request.Serialize();
}

}  // namespace

bool WasAnswered(const Error& err) { return err.Is(ErrAnswered()); }

// `err` of a request that got an error reply; its text stays as it is.
Error Answered(const Error& err) { return Error::Annotated(err.Text(), Join({err, ErrAnswered()})); }

Task<Result<Handoff>> HandleConnection(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                                       const ServerOptions& options, adapter::StreamSink& streams,
                                       adapter::InboundContext& metadata) {
  // The first head is read under the caller's handshake deadline, each
  // later one under the idle time-out.
  for (bool first = true;; first = false) {
    if (!first) (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + options.idle_timeout);
    auto request = co_await ReadHead(*conn, false);
    if (!request) {
      // A client that is still there learns why its request was dropped.
      const Error& cause = request.error();
      const char* status = cause.Is(network::ErrLineTooLong()) || cause.Is(ErrTooManyFields())
                               ? "431 Request Header Fields Too Large"
                           : cause.Is(ErrMalformedHead()) ? "400 Bad Request"
                                                          : nullptr;
      if (!status) co_return Wrap("read http request", cause);
      (void)co_await Respond(*conn, status);
      co_return Answered(Wrap("read http request", cause));
    }
    Context request_ctx = ctx;
    if (options.authenticator) {
      auto user = Authenticate(*request, *options.authenticator);
      if (!user) {
        (void)co_await Respond(*conn, "407 Proxy Authentication Required",
                               "Proxy-Authenticate: Basic realm=\"quorlane\" charset=\"UTF-8\"\r\n");
        co_return Answered(user.error());
      }
      request_ctx = auth::ContextWithUser(ctx, *user);
    }

    if (request->first == "CONNECT") {
      auto destination = ParseAuthority(request->second, 80);
      if (!destination) {
        (void)co_await Respond(*conn, "400 Bad Request");
        co_return Answered(destination.error());
      }
      int major = 1, minor = 1;
      ParseVersion(request->third, major, minor);
      const std::string established = EncodeEstablished(major, minor);
      if (Error e = co_await conn->Write(std::as_bytes(std::span(established)))) co_return e;
      metadata.destination = std::move(*destination);
      co_return Handoff{std::move(request_ctx), conn};
    }

    const bool absolute = request->second.find("://") != std::string::npos;
    if (ConnectionHas(*request, "upgrade")) {
      // The server is the URL's, else the Host field's; the request goes to
      // it first and the rest of the connection is copied both ways.
      Result<ProxyTarget> target = ParseProxyTarget(absolute ? request->second : "http://" + std::string(request->Get("Host")));
      if (!target) {
        (void)co_await Respond(*conn, "400 Bad Request");
        co_return Answered(target.error());
      }
      const std::string head = UpgradeHead(*request, absolute ? target->path : request->second);
      std::vector<network::Buffer> held;
      held.push_back(network::Buffer::Copy(std::as_bytes(std::span(head))));
      metadata.destination = std::move(target->destination);
      co_return Handoff{std::move(request_ctx), std::make_shared<network::ReplayConn>(conn, std::move(held))};
    }

    // A plain request must name its server in an absolute URL.
    auto target = ParseProxyTarget(request->second);
    if (!target) {
      (void)co_await Respond(*conn, "400 Bad Request");
      co_return Answered(Error::New("http: request without an absolute URL"));
    }
    // The handshake's deadline ends with the head; the body and the
    // response take what they take.
    (void)conn->SetDeadline(network::kNoDeadline);
    auto kept = co_await ForwardRequest(request_ctx, *conn, *request, *target, streams, *options.routes, metadata);
    if (!kept) co_return kept.error();
    if (!*kept) {
      (void)conn->Close();
      co_return Handoff{};
    }
  }
}

}  // namespace quorlane::httpproxy
