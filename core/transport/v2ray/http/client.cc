/*
 * Opens byte streams through HTTP requests, in one of two modes fixed at construction. Without an
 * exchange, each dial makes its own connection and pairs it with a prepared HTTP/1.1 request head.
 * With one, dials share an HTTP/2 session and get a stream wrapped in a DecodingConn. NewClient
 * picks the mode by whether TLS is configured and turns the options into what that mode needs.
 */
#include "core/transport/v2ray/http/client.h"

#include "core/transport/tls/dialer.h"
#include "core/transport/v2ray/http/decoding_conn.h"
#include "core/transport/v2ray/http/http1_conn.h"
#include "core/transport/v2ray/http1/head.h"

namespace quorlane::v2ray::http {

// Builds the request head up to and including the blank line. A non-empty "Host" entry in the
// headers takes the place of the host argument. Several values of one header are joined, so values
// 1 and 2 of "X-A" become "X-A: 1, 2".
std::string PlainRequestHead(const std::string& method, const std::string& path, const std::string& host,
                             const std::map<std::string, std::vector<std::string>>& headers) {
  std::string head = method + " " + (path.empty() ? "/" : http1::EscapePath(path)) + " HTTP/1.1\r\n";
  if (headers.find("Host") == headers.end() || headers.at("Host").empty()) head += "Host: " + host + "\r\n";
  for (const auto& [name, values] : headers) {
    if (values.empty()) continue;
    head += name + ": ";
    for (size_t i = 0; i < values.size(); ++i) head += (i ? ", " : "") + values[i];
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

Client::Client(network::DialerPtr dialer, network::Socksaddr server, std::string method, std::string path,
               std::vector<std::string> hosts, std::map<std::string, std::vector<std::string>> headers)
    : dialer_(std::move(dialer)),
      server_(server),
      method_(std::move(method)),
      path_(std::move(path)),
      hosts_(std::move(hosts)),
      headers_(std::move(headers)) {}

Client::Client(network::DialerPtr dialer, network::Socksaddr server, std::shared_ptr<const mux::H2Exchange> exchange,
               mux::KeepAlive keep_alive)
    : dialer_(std::move(dialer)), server_(server), exchange_(std::move(exchange)), keep_alive_(keep_alive) {}

// Needs at least one host, as the upper bound size() - 1 would wrap for an empty list; DialContext
// checks this first. The lock guards the random generator, which changes with every draw, and a
// single host needs no draw.
const std::string& Client::PickHost() {
  if (hosts_.size() == 1) return hosts_.front();
  std::lock_guard lock(mu_);
  return hosts_[std::uniform_int_distribution<size_t>(0, hosts_.size() - 1)(pick_)];
}

Error Client::Close() {
  mux::SessionPtr session;
  {
    std::lock_guard lock(mu_);
    // In HTTP/1.1 mode no session is ever stored, so there is nothing to close here.
    session = std::move(session_);
  }
  if (session) session->Close();
  return {};
}

network::Task<Result<network::ConnPtr>> Client::DialContext(Context ctx) {
  if (exchange_) co_return co_await DialHTTP2(std::move(ctx));
  auto conn = co_await dialer_->DialContext(ctx, "tcp", server_);
  if (!conn) co_return conn.error();
  std::string host = hosts_.empty() ? server_.AddrString() : PickHost();
  co_return network::ConnPtr(
      std::make_shared<HTTP1Conn>(std::move(*conn), PlainRequestHead(method_, path_, host, headers_)));
}

network::Task<Result<network::ConnPtr>> Client::DialHTTP2(Context ctx) {
  mux::SessionPtr session;
  {
    std::lock_guard lock(mu_);
    // The lock covers only the look at the pooled session and, later, its replacement; it is not
    // held while the dial is awaited.
    if (session_ && !session_->IsClosed() && session_->CanTakeNewStream()) session = session_;
  }
  if (!session) {
    auto conn = co_await dialer_->DialContext(ctx, "tcp", server_);
    if (!conn) co_return conn.error();
    session = mux::NewH2Session(std::move(*conn), true, keep_alive_, exchange_);
    session->Start();
    std::lock_guard lock(mu_);
    session_ = session;
  }
  auto stream = session->Open({});
  if (!stream) co_return stream.error();
  co_return network::ConnPtr(std::make_shared<DecodingConn>(std::move(*stream)));
}

Result<ClientTransportPtr> NewClient(const Context&, network::DialerPtr dialer, network::Socksaddr server,
                                     const option::V2RayHTTPOptions& options, tls::TLSClientConfigPtr tls) {
  auto path = http1::RequestPath(options.path);
  if (!path) return path.error();
  // The path is kept decoded and escaped once when a request is built. Escaping an already escaped
  // path would turn "%20" into "%2520".
  auto decoded = http1::UnescapePath(*path);
  if (!decoded) return Wrap("parse path", decoded.error());
  std::string method = options.method.empty() ? "PUT" : options.method;
  std::vector<std::string> hosts(options.host.begin(), options.host.end());
  auto headers = options.headers.Build();
  // Without TLS the client speaks HTTP/1.1, and the keep-alive options further down are not used.
  if (!tls)
    return ClientTransportPtr(
        std::make_shared<Client>(std::move(dialer), server, method, *decoded, std::move(hosts), std::move(headers)));

  // A protocol list set by the configuration is left as it is.
  if (tls->NextProtos().empty()) tls->SetNextProtos({"h2"});
  auto exchange = std::make_shared<mux::H2Exchange>();
  exchange->method = method;
  exchange->path = http1::EscapePath(*decoded);
  exchange->authority = kPlaceholderHost;
  exchange->authorities = hosts;
  bool encoding_set = false;
  for (const auto& [name, values] : headers) {
    std::string lower = name;
    // HTTP/2 requires field names in lower case, and the comparisons below rely on it too.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "host") continue;  // the authority names the host
    if (lower == "accept-encoding") encoding_set = true;
    // Each value becomes a field of its own here, unlike the joined line of the HTTP/1.1 head.
    for (const auto& v : values) exchange->request_headers.emplace_back(lower, v);
  }
  // HTTP/2 clients offer gzip unless told otherwise, and decode a gzip
  // body (DecodingConn); any other encoding ends the stream with an error.
  if (!encoding_set) exchange->request_headers.emplace_back("accept-encoding", "gzip");
  // Checks one response field at a time. An empty error accepts it, which covers fields other than
  // content-encoding.
  exchange->response_field = [](std::string_view name, std::string_view value) -> Error {
    if (name == "content-encoding" && !http1::EqualsIgnoreCase(value, "identity") &&
        !http1::EqualsIgnoreCase(value, "gzip"))
      return Error::New("v2ray-http: unsupported content encoding: " + std::string(value));
    return {};
  };
  exchange->refused = [](int status) {
    return Error::New("v2ray-http: unexpected status: " + std::to_string(status) + " " + http1::ReasonPhrase(status));
  };
  mux::KeepAlive keep_alive;
  if (options.idle_timeout.value.count() > 0) {
    auto deadline = options.ping_timeout.value.count() > 0 ? options.ping_timeout.value : std::chrono::seconds(15);
    // An idle timeout of 60 s with a ping timeout of 5 s gives 60 s and 65 s; a ping timeout of
    // zero counts as 15 s.
    keep_alive = {options.idle_timeout.value, options.idle_timeout.value + deadline};
  }
  dialer = std::make_shared<tls::Dialer>(std::move(dialer), tls);
  return ClientTransportPtr(std::make_shared<Client>(std::move(dialer), server, std::move(exchange), keep_alive));
}

}  // namespace quorlane::v2ray::http
