#include "core/protocol/http/wire/server.h"

#include "core/protocol/http/wire/codec.h"
#include "core/protocol/http/wire/head.h"
#include "core/common/quote.h"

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

// `err` of a request that got an error reply; its text stays as it is.
Error Answered(const Error& err) { return Error::Annotated(err.Text(), Join({err, ErrAnswered()})); }

// The user the request authenticates, or the error that refuses it (the
// texts name the user, never the password or the header).
Result<std::string> Authenticate(const Head& request, const auth::Authenticator& authenticator) {
  auto credentials = ParseBasicCredentials(request.Get("Proxy-Authorization"));
  if (!credentials) return credentials.error();
  if (!authenticator.Verify(credentials->user, credentials->password))
    return Error::New("http: authentication failed, username=" + Escape(credentials->user));
  return std::move(credentials->user);
}

}  // namespace

bool WasAnswered(const Error& err) { return err.Is(ErrAnswered()); }

Task<Error> HandleConnection(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                             auth::AuthenticatorPtr authenticator, adapter::StreamSink& streams,
                             adapter::InboundContext metadata, adapter::CloseHandlerFunc on_close) {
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
  if (authenticator) {
    auto user = Authenticate(*request, *authenticator);
    if (!user) {
      (void)co_await Respond(*conn, "407 Proxy Authentication Required",
                             "Proxy-Authenticate: Basic realm=\"quorlane\" charset=\"UTF-8\"\r\n");
      co_return Answered(user.error());
    }
    ctx = auth::ContextWithUser(ctx, *user);
  }
  if (request->first != "CONNECT") {
    // A plain request must name its server in an absolute URL.
    const std::string& target = request->second;
    const size_t scheme_end = target.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0 || scheme_end + 3 >= target.size() ||
        target[scheme_end + 3] == '/') {
      (void)co_await Respond(*conn, "400 Bad Request");
      co_return Answered(Error::New("http: request without an absolute URL"));
    }
    (void)co_await Respond(*conn, "501 Not Implemented");
    co_return Answered(Error::New("http: forwarding plain requests is not available in this build"));
  }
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
  streams.NewConnectionEx(ctx, conn, std::move(metadata), std::move(on_close));
  co_return Error{};
}

}  // namespace quorlane::httpproxy
