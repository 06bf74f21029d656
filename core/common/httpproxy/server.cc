/*
 * Serves a single proxy request: it reads the head, checks Basic credentials when an authenticator
 * is given, and for CONNECT parses the destination, confirms the tunnel and hands the connection
 * to the handler. A refusal is answered with a status that closes the connection, and the reason
 * goes back to the caller as an error. on_close is passed on only at the hand-off, so after an
 * error return it has not been called.
 */
#include "core/common/httpproxy/server.h"

#include <charconv>

#include "core/common/httpproxy/head.h"
#include "core/common/quote.h"
#include "core/option/base64_bytes.h"

namespace quorlane::httpproxy {
namespace {

using network::Task;

// Both texts are held by reference across the write, so a call with temporaries must be awaited in
// the same expression. Each line in `extra` must bring its own CRLF.
Task<Error> Respond(network::Conn& conn, const std::string& status, const std::string& extra = "") {
  std::string response = "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  co_return co_await conn.Write(std::as_bytes(std::span(response)));
}

// The user the request authenticates, or the error that refuses it (the
// texts name the user, never the password or the header).
Result<std::string> Authenticate(const Head& request, const auth::Authenticator& authenticator) {
  std::string_view header = request.Get("Proxy-Authorization");
  if (header.empty()) return Error::New("http: authentication failed, no Proxy-Authorization header");
  if (header.size() < 6 || !EqualFold(header.substr(0, 6), "Basic "))
    return Error::New("http: authentication failed, unsupported Proxy-Authorization scheme");
  auto decoded = option::DecodeBase64(TrimBlanks(header.substr(6)));
  if (!decoded || decoded->find(':') == std::string::npos)
    return Error::New("http: authentication failed, malformed Proxy-Authorization header");
  // Only the first colon separates, so a password may contain more: "bob:a:b" gives user "bob" and
  // password "a:b".
  std::string user = decoded->substr(0, decoded->find(':'));
  std::string password = decoded->substr(decoded->find(':') + 1);
  if (!authenticator.Verify(user, password)) return Error::New("http: authentication failed, username=" + Escape(user));
  return user;
}

// host[:port] with the default port of the scheme.
Result<network::Socksaddr> ParseHostPort(std::string_view authority, uint16_t default_port) {
  std::string_view host = authority;
  uint16_t port = default_port;
  size_t colon = authority.rfind(':');
  bool bracketed = !authority.empty() && authority.front() == '[';
  // In a bracketed authority a colon starts a port only right after the bracket: "[::1]:443" has
  // port 443, while "[::1]" keeps the default. The index colon - 1 stays in range because position
  // 0 then holds the bracket.
  if (colon != std::string_view::npos && (!bracketed || authority[colon - 1] == ']')) {
    std::string_view digits = authority.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that is not a digit, so `end` must reach the end of
    // the digits: "80x" is refused, and so is a bare "host:".
    if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535 || digits.empty())
      return Error::New("invalid port in " + Escape(authority));
    port = static_cast<uint16_t>(value);
    host = authority.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Error::New("missing host");
  return network::Socksaddr::FromHost(host, port);
}

}  // namespace

Task<Error> HandleConnection(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                             auth::AuthenticatorPtr authenticator, adapter::UpstreamHandlerAdapterEx& handler,
                             network::Socksaddr source, adapter::CloseHandlerFunc on_close) {
  auto request = co_await ReadHead(*conn, false);
  if (!request) {
    // A client that is still there learns why its request was dropped.
    const Error& cause = request.error();
    const std::string text = cause.Text();
    // The status depends on the exact wording of the errors from ReadHead, so the two must change
    // together. Any other read failure gets no response.
    if (text == "line too long" || text == "too many HTTP header fields")
      co_await Respond(*conn, "431 Request Header Fields Too Large");
    else if (text.starts_with("malformed HTTP"))
      co_await Respond(*conn, "400 Bad Request");
    co_return Wrap("read http request", cause);
  }
  if (authenticator) {
    auto user = Authenticate(*request, *authenticator);
    if (!user) {
      co_await Respond(*conn, "407 Proxy Authentication Required",
                       "Proxy-Authenticate: Basic realm=\"quorlane\" charset=\"UTF-8\"\r\n");
      co_return user.error();
    }
    // From here on the context passed to the handler carries the user.
    ctx = auth::ContextWithUser(ctx, *user);
  }
  if (request->first != "CONNECT") {
    // A plain request must name its server in an absolute URL.
    const std::string& target = request->second;
    const size_t scheme_end = target.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0 || scheme_end + 3 >= target.size() ||
        target[scheme_end + 3] == '/') {
      co_await Respond(*conn, "400 Bad Request");
      co_return Error::New("http: request without an absolute URL");
    }
    co_await Respond(*conn, "501 Not Implemented");
    co_return Error::New("http: forwarding plain requests is not available in this build");
  }
  auto destination = ParseHostPort(request->second, 80);
  if (!destination) {
    co_await Respond(*conn, "400 Bad Request");
    co_return destination.error();
  }
  int major = 1, minor = 1;
  ParseVersion(request->third, major, minor);
  std::string established =
      "HTTP/" + std::to_string(major) + "." + std::to_string(minor) + " 200 Connection established\r\n\r\n";
  // The 200 goes out before the hand-off, so a later failure in the handler can no longer be told
  // to the client as an HTTP status.
  if (Error e = co_await conn->Write(std::as_bytes(std::span(established)))) co_return e;
  handler.NewConnectionEx(ctx, conn, source, *destination, std::move(on_close));
  co_return Error{};
}

}  // namespace quorlane::httpproxy
