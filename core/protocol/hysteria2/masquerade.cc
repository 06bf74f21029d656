/*
 * Builds the HTTP/3 handler that answers requests with files, a fixed response or a proxied site.
 * NewMasquerade picks the handler by type. The file handler maps a request path to a disk path
 * through FilePathFor; the proxy handler gets its target from ProxyTargetFor, speaks HTTP/1.1 to
 * it over a new connection and converts the reply. Errors while serving become HTTP status codes,
 * while a bad configuration is returned as an error when the handler is built.
 */
#include "core/protocol/hysteria2/masquerade.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <fstream>
#include <sstream>

#include "core/common/network/socket_dial.h"
#include "core/common/network/tcp_conn.h"
#include "core/transport/tls/client.h"

namespace quorlane::hysteria2 {

namespace http3 = quic::http3;
namespace beast_http = boost::beast::http;
using network::Task;

namespace {

// Bodies the masquerade sends or relays, at most.
constexpr size_t kMaxMasqueradeBody = 16 << 20;

http3::Response Status(int code) { return {code, {{"content-type", "text/plain; charset=utf-8"}}, ""}; }

std::string_view ContentTypeOf(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".svg", "image/svg+xml"},              {".ico", "image/x-icon"},
      {".webp", "image/webp"},                {".woff2", "font/woff2"},
  };
  // The match is on the end of the path and is case-sensitive: "app.min.js" is text/javascript,
  // while "LOGO.PNG" falls through to application/octet-stream.
  for (auto [ext, type] : kTypes)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

// Decodes %XX escapes and leaves '+' as it is. An empty result is also what an empty input gives,
// so callers must look at `ok` to detect a failure.
std::string PercentDecode(std::string_view in, bool& ok) {
  std::string out;
  ok = true;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both hex digits must lie inside the input: for "a%4" the '%' is at 1 and 1 + 2 reaches the
    // size 3, so it is refused. The check also keeps std::stoi from throwing on non-hex text.
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      ok = false;
      return {};
    }
    out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
    // Skips the two digits; the loop's own increment passes the '%'.
    i += 2;
  }
  return out;
}

http3::AsyncHandler FileServer(std::string root) {
  // The coroutine reads `root` through the closure, not from its own frame, so the handler must
  // stay alive until the task it returned has finished.
  return [root](http3::Request r) -> Task<http3::Response> {
    if (r.method != "GET" && r.method != "HEAD") co_return Status(405);
    auto path = FilePathFor(root, r.path);
    if (!path) co_return Status(404);
    std::error_code ec;
    std::filesystem::path file = *path;
    // A directory is answered with its index.html; if it has none, the next check gives 404.
    if (std::filesystem::is_directory(file, ec)) file /= "index.html";
    if (!std::filesystem::is_regular_file(file, ec)) co_return Status(404);
    auto size = std::filesystem::file_size(file, ec);
    // The size is tested before the file is loaded into memory. A file of exactly 16 MiB is still
    // served, a larger one gives 500, and a failed size query gives 404.
    if (ec || size > kMaxMasqueradeBody) co_return Status(ec ? 404 : 500);
    std::ifstream in(file, std::ios::binary);
    if (!in) co_return Status(403);
    std::ostringstream body;
    body << in.rdbuf();
    http3::Response out{200, {{"content-type", std::string(ContentTypeOf(file.string()))}}, body.str()};
    // HEAD takes the same path as GET, so status and content type agree; only the body is dropped.
    if (r.method == "HEAD") out.body.clear();
    co_return out;
  };
}

http3::AsyncHandler StringServer(option::Hysteria2MasqueradeString options) {
  // Built once here and reused for each request. As in FileServer, the coroutine reads its
  // captures through the closure, which must outlive the task.
  auto headers = options.headers.Build();
  return [options, headers](http3::Request) -> Task<http3::Response> {
    http3::Response out;
    // A status code of 0 counts as unset and becomes 200.
    out.status = options.status_code != 0 ? options.status_code : 200;
    for (const auto& [name, values] : headers)
      for (const auto& v : values) out.headers.emplace_back(name, v);
    out.body = options.content;
    co_return out;
  };
}

// Names the headers that ProxyExchange drops in both directions, ignoring case. Besides the
// per-connection ones, "host" and "content-length" are listed because the proxied request gets its
// own values for them.
bool HopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {"connection", "keep-alive",        "proxy-connection", "te",
                                              "trailer",    "transfer-encoding", "upgrade",          "host",
                                              "content-length"};
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto h : kHop)
    if (lower == h) return true;
  return false;
}

// One request to the proxied site over the ordinary network; 502 when it
// cannot be made.
Task<http3::Response> ProxyExchange(std::string url, bool rewrite_host, http3::Request r) {
  auto target = ProxyTargetFor(url, r.path);
  if (!target) co_return http3::Response{502, {}, {}};
  // This deadline is handed to the dial and to the TLS handshake; the dial also has its own
  // 10-second connect timeout.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30)).first;
  network::Socksaddr address = network::Socksaddr::FromHost(target->host, target->port);
  // Only a host name needs resolving; an IP literal is dialed as it is. Of several resolved
  // addresses just the first is tried.
  if (!address.IsIP()) {
    boost::asio::ip::tcp::resolver resolver(co_await boost::asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(target->host, std::to_string(target->port),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || results.empty()) co_return http3::Response{502, {}, {}};
    address = network::Socksaddr::FromEndpoint(results.begin()->endpoint());
  }
  network::SocketDialSettings settings;
  settings.connect_timeout = std::chrono::seconds(10);
  auto tcp = co_await network::DialTcpWith(ctx, settings, address);
  if (!tcp) co_return http3::Response{502, {}, {}};
  network::ConnPtr conn = *tcp;
  if (target->tls) {
    option::OutboundTLSOptions options;
    options.enabled = true;
    options.server_name = target->host;
    // The request below is written as HTTP/1.1 text, so no other protocol may be negotiated.
    options.alpn = {"http/1.1"};
    auto config = tls::NewSTDClient(ctx, nullptr, target->host, options);
    if (!config) co_return http3::Response{502, {}, {}};
    auto secured = co_await tls::ClientHandshake(ctx, conn, **config);
    if (!secured) {
      (void)conn->Close();
      co_return http3::Response{502, {}, {}};
    }
    conn = *secured;
  }
  // The Host header carries the client's authority unless rewriting is on or the authority is
  // empty; then it names the target.
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", r.method, target->path_and_query,
                                 rewrite_host || r.authority.empty() ? target->host_header : r.authority);
  for (const auto& [k, v] : r.headers) {
    // A CR or LF in a name or value would start a new line in the HTTP/1.1 head, so such headers
    // are left out. Names starting with ':' are pseudo-headers, which HTTP/1.1 does not have.
    if (HopByHop(k) || k.empty() || k[0] == ':' || k.find_first_of("\r\n") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos)
      continue;
    head += k + ": " + v + "\r\n";
  }
  if (!r.body.empty()) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  // Asking the site to close lets a reply without a stated length end at EOF, which the read loop
  // handles.
  head += "Connection: close\r\n\r\n";
  head += r.body;
  if (Error e = co_await conn->Write(std::as_bytes(std::span(head)))) {
    (void)conn->Close();
    co_return http3::Response{502, {}, {}};
  }
  beast_http::response_parser<beast_http::string_body> parser;
  parser.body_limit(kMaxMasqueradeBody);
  parser.header_limit(64 * 1024);
  // A HEAD reply may state a Content-Length but carries no body; without skip the parser would
  // wait for those bytes.
  if (r.method == "HEAD") parser.skip(true);
  std::vector<std::byte> buffer(16 * 1024);
  size_t held = 0;
  bool failed = false;
  while (!parser.is_done()) {
    // New bytes go after the `held` ones the parser has not taken yet. The parser then takes what
    // it can, and the rest is moved to the front for the next round.
    auto n = co_await conn->Read(std::span(buffer).subspan(held));
    if (!n) {
      boost::beast::error_code ec;
      // EOF is a valid end only if the parser can finish there, as with a body that runs until
      // close. A truncated reply or another read error counts as failed.
      if (n.error().Is(ErrEOF())) parser.put_eof(ec);
      failed = !n.error().Is(ErrEOF()) || ec || !parser.is_done();
      break;
    }
    held += *n;
    size_t used = 0;
    boost::beast::error_code ec;
    while (used < held && !parser.is_done()) {
      size_t step = parser.put(boost::asio::buffer(buffer.data() + used, held - used), ec);
      // need_more is no failure: the parser lacks input for its next step, so the unread bytes are
      // kept and another read follows.
      if (ec == beast_http::error::need_more) ec = {};
      if (ec || step == 0) break;
      used += step;
    }
    if (ec) {
      failed = true;
      break;
    }
    std::memmove(buffer.data(), buffer.data() + used, held - used);
    held -= used;
    // A full buffer here means the parser took nothing from 16 KiB of data. The next read would
    // have no room, so the exchange is given up.
    if (held == buffer.size()) {
      failed = true;
      break;
    }
  }
  (void)conn->Close();
  if (failed) co_return http3::Response{502, {}, {}};
  auto& response = parser.get();
  http3::Response out;
  out.status = response.result_int();
  for (const auto& field : response) {
    std::string name(field.name_string());
    if (HopByHop(name)) continue;
    out.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  out.body = std::move(response.body());
  co_return out;
}

}  // namespace

// The query or fragment is cut before decoding, so an escaped %3F stays part of the file name.
// Decoding comes before splitting, so "%2e%2e" is treated like "..". With root "www",
// "/a/../b%2Fc?x" becomes "www/b/c", while "/a/../../x" is refused when ".." finds `parts` empty.
Result<std::string> FilePathFor(const std::string& root, std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  bool ok = false;
  std::string decoded = PercentDecode(path, ok);
  if (!ok || decoded.find('\0') != std::string::npos) return Error::New("bad path");
  // Walk the segments: ".." may not climb above the root.
  std::vector<std::string> parts;
  size_t at = 0;
  // `<=` lets the walk visit an empty last segment; after the last one `at` is size + 1 and the
  // loop ends.
  while (at <= decoded.size()) {
    size_t end = decoded.find('/', at);
    if (end == std::string::npos) end = decoded.size();
    std::string part = decoded.substr(at, end - at);
    if (part == "..") {
      if (parts.empty()) return Error::New("path leaves the root");
      parts.pop_back();
    } else if (!part.empty() && part != "." && part.find('\\') == std::string::npos) {
      parts.push_back(std::move(part));
    } else if (part.find('\\') != std::string::npos) {
      return Error::New("bad path");
    }
    at = end + 1;
  }
  std::string out = root.empty() ? "." : root;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

Result<ProxyTarget> ProxyTargetFor(std::string_view target_url, std::string_view request_path) {
  auto url = boost::urls::parse_uri(target_url);
  if (!url) return Error::New("parse masquerade URL: " + url.error().message());
  ProxyTarget t;
  std::string scheme(url->scheme());
  if (scheme != "http" && scheme != "https") return Error::New("unsupported scheme " + scheme);
  t.tls = scheme == "https";
  t.host = std::string(url->host_name().empty() ? std::string_view(url->encoded_host()) : url->host_name());
  // An IPv6 literal is stored without its brackets, as needed for dialing; host_header keeps them.
  if (url->host_type() == boost::urls::host_type::ipv6) t.host = std::string(url->encoded_host_address());
  t.port = url->has_port() ? url->port_number() : (t.tls ? 443 : 80);
  t.host_header = std::string(url->encoded_host_and_port());
  // The request's own path and query.
  std::string_view rpath = request_path, rquery;
  if (auto q = request_path.find('?'); q != std::string_view::npos) {
    rpath = request_path.substr(0, q);
    rquery = request_path.substr(q + 1);
  }
  std::string base(url->encoded_path());
  std::string joined;
  if (base.empty()) base = "/";
  // Joined with one slash between them.
  if (!base.empty() && base.back() == '/' && !rpath.empty() && rpath.front() == '/')
    joined = base + std::string(rpath.substr(1));
  else if ((base.empty() || base.back() != '/') && (rpath.empty() || rpath.front() != '/'))
    joined = base + "/" + std::string(rpath);
  else
    joined = base + std::string(rpath);
  std::string tquery(url->encoded_query());
  // The '&' is added only when both sides have a query, so a single one is passed on unchanged.
  std::string query = tquery.empty() || rquery.empty() ? tquery + std::string(rquery) : tquery + "&" + std::string(rquery);
  t.path_and_query = joined + (query.empty() ? "" : "?" + query);
  return t;
}

Result<http3::AsyncHandler> NewMasquerade(const option::Hysteria2Masquerade& masquerade) {
  if (masquerade.type.empty()) return http3::AsyncHandler{};
  if (masquerade.type == "file") return FileServer(masquerade.file_options.directory);
  if (masquerade.type == "string") return StringServer(masquerade.string_options);
  if (masquerade.type == "proxy") {
    std::string url = masquerade.proxy_options.url;
    // Parsing here makes a malformed URL fail at setup; ProxyExchange parses the text again for
    // each request.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return Wrap("parse masquerade URL", Error::New(parsed.error().message()));
    bool rewrite = masquerade.proxy_options.rewrite_host;
    // This lambda is not a coroutine itself: it passes its captures by value, so the running
    // exchange owns its copies.
    return http3::AsyncHandler([url, rewrite](http3::Request r) { return ProxyExchange(url, rewrite, std::move(r)); });
  }
  return Error::New("unknown masquerade type: " + masquerade.type);
}

}  // namespace quorlane::hysteria2
