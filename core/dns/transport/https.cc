/*
 * Sends a DNS query as an HTTP POST and takes the answer from the body of a 200 response. Exchange
 * calls Request, which goes through the current wrapper: HTTP/2 first, then HTTP/1.1 when the dial
 * reports that "h2" was not negotiated. The flag that records this is shared by the dial function
 * and by clones, so it survives a renewal. The mutex access_ guards the wrapper pointer and
 * reset_at_; Renew swaps the pointer while requests under way keep the wrapper they copied.
 */
#include "core/dns/transport/https.h"

#include <boost/url/parse_path.hpp>

#include "core/dns/transport/dialers.h"
#include "core/dns/transport/tls.h"
#include "core/transport/dialer/dialer.h"

namespace quorlane::dns {
namespace {

// The parameters are taken by value so that the coroutine frame owns them; the lambda that starts
// this dial need not outlive it.
network::Task<Result<tls::TLSConnPtr>> DialTLS(std::shared_ptr<tls::Dialer> dialer, network::Socksaddr server,
                                               Context ctx) {
  co_return co_await dialer->DialTLSContext(std::move(ctx), std::move(server));
}

// A connection that negotiated "h2"; any other is closed and switches the
// server to HTTP/1.1.
network::Task<Result<tls::TLSConnPtr>> DialH2(TLSDialFunc dial, std::shared_ptr<std::atomic<bool>> fallback,
                                              Context ctx) {
  auto conn = co_await dial(std::move(ctx));
  if (!conn) co_return conn.error();
  if ((*conn)->State().negotiated_protocol == "h2") co_return conn;
  (void)(*conn)->Close();
  // Set before the error returns, so the request that met it and those that follow go to HTTP/1.1.
  // Nothing here sets the flag back to false.
  fallback->store(true);
  co_return ErrFallbackHTTP1();
}

constexpr std::string_view kDNSMessageType = "application/dns-message";

}  // namespace

const Error& ErrFallbackHTTP1() {
  static const Error* e = new Error(Error::New("fallback to HTTP/1.1"));
  return *e;
}

// `dial` is copied for both arguments, not moved: the order in which arguments are evaluated is
// unspecified, so a move could leave the HTTP/1.1 client with an empty function.
HTTPSTransportWrapper::HTTPSTransportWrapper(TLSDialFunc dial)
    : HTTPSTransportWrapper(dial, std::make_shared<HTTP1Client>(dial), std::make_shared<std::atomic<bool>>(false)) {}

HTTPSTransportWrapper::HTTPSTransportWrapper(TLSDialFunc dial, std::shared_ptr<HTTP1Client> h1,
                                             std::shared_ptr<std::atomic<bool>> fallback)
    : dial_(std::move(dial)), fallback_(std::move(fallback)), h1_(std::move(h1)) {
  // Made in the body because H2Dial reads dial_ and fallback_, which must be set first.
  h2_ = std::make_shared<HTTP2Client>(H2Dial());
}

TLSDialFunc HTTPSTransportWrapper::H2Dial() const {
  // Captures copies instead of `this`, so a dial still running does not depend on the wrapper's
  // lifetime.
  return [dial = dial_, fallback = fallback_](Context ctx) { return DialH2(dial, fallback, std::move(ctx)); };
}

std::shared_ptr<HTTPSTransportWrapper> HTTPSTransportWrapper::Clone() const {
  return std::shared_ptr<HTTPSTransportWrapper>(new HTTPSTransportWrapper(dial_, h1_, fallback_));
}

void HTTPSTransportWrapper::CloseIdleConnections() {
  h2_->CloseIdleConnections();
  h1_->CloseIdleConnections();
}

network::Task<Result<HTTPResponse>> HTTPSTransportWrapper::RoundTrip(Context ctx, const HTTPRequest& request) {
  if (!fallback_->load()) {
    auto response = co_await h2_->RoundTrip(ctx, request);
    // Only the fallback error leads on to HTTP/1.1. Other HTTP/2 failures go back to the caller,
    // so a time-out, for example, does not send the query a second time here.
    if (response || !response.error().Is(ErrFallbackHTTP1())) co_return response;
  }
  co_return co_await h1_->RoundTrip(ctx, request);
}

HTTPSTransport::HTTPSTransport(std::string tag, const option::RemoteDNSServerOptions& options,
                               log::ContextLoggerPtr logger, network::DialerPtr dialer,
                               std::shared_ptr<tls::Dialer> tls_dialer, network::Socksaddr server,
                               Destination destination)
    : TransportAdapter("https", std::move(tag), options),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      destination_(std::move(destination)) {
  transport_ =
      std::make_shared<HTTPSTransportWrapper>([tls_dialer = std::move(tls_dialer), server = std::move(server)](
                                                  Context ctx) { return DialTLS(tls_dialer, server, std::move(ctx)); });
}

Error HTTPSTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart) return {};
  return dialer::InitializeDetour(dialer_.get());
}

// The caller must hold access_. The clone gets a new HTTP/2 client, so later queries dial afresh
// even if the old connection still has requests on it; the shared HTTP/1.1 client loses just its
// idle connections.
void HTTPSTransport::Renew() {
  transport_->CloseIdleConnections();
  transport_ = transport_->Clone();
}

Error HTTPSTransport::Close() {
  std::lock_guard lock(access_);
  Renew();
  return {};
}

void HTTPSTransport::Reset() {
  std::lock_guard lock(access_);
  Renew();
}

bool HTTPSTransport::FellBack() const {
  // The lock protects the read of the pointer, which Renew may be replacing; the flag itself is
  // atomic.
  std::lock_guard lock(access_);
  return transport_->FellBack();
}

network::Task<Result<Message>> HTTPSTransport::Request(Context ctx, Bytes query) {
  Message packed(query.begin(), query.end());
  // RFC 8484 advises an ID of 0, so that equal queries give equal requests that HTTP caches can
  // match. The change is made on a copy.
  SetID(packed, 0);
  HTTPRequest request;
  request.authority = destination_.authority;
  request.target = destination_.target;
  request.headers.reserve(destination_.headers.size() + 2);
  request.headers = destination_.headers;
  request.headers.emplace_back("Content-Type", kDNSMessageType);
  request.headers.emplace_back("Accept", kDNSMessageType);
  request.body = packed;
  std::shared_ptr<HTTPSTransportWrapper> transport;
  {
    // The lock covers the pointer copy alone and is released before the co_await. The local
    // reference keeps this wrapper alive if Renew replaces it meanwhile.
    std::lock_guard lock(access_);
    transport = transport_;
  }
  auto response = co_await transport->RoundTrip(ctx, request);
  if (!response) co_return response.error();
  // Other success codes fail too: a 204 gives "unexpected status: 204 No Content".
  if (response->status != 200) co_return Error::New("unexpected status: " + response->status_text);
  if (!Validate(response->body)) co_return Error::New("dns: bad message");
  co_return std::move(response->body);
}

network::Task<Result<adapter::DNSMessage>> HTTPSTransport::Exchange(Context ctx, adapter::DNSMessage query) {
  const auto started = std::chrono::steady_clock::now();
  auto response = co_await Request(ctx, query);
  if (response) co_return response;
  Error err = response.error();
  // A passed deadline can surface as some other error from the client, so the context's own error
  // takes precedence and the renewal below still happens.
  if (ctx.Err().Is(ErrDeadlineExceeded())) err = ctx.Err();
  if (err.Is(ErrDeadlineExceeded())) {
    // One reset for every exchange that started before it.
    std::lock_guard lock(access_);
    // If A starts at second 0 and B at second 1 and both time out at second 5, A renews and sets
    // reset_at_ to 5. B then finds 5 later than its start and leaves the new wrapper alone. An
    // exchange started at second 6 may renew again.
    if (reset_at_ <= started) {
      Renew();
      reset_at_ = std::chrono::steady_clock::now();
    }
  }
  co_return err;
}

Result<HTTPSTransport::Destination> HTTPDestination(const option::RemoteHTTPSDNSServerOptions& options,
                                                    const tls::TLSClientConfig& config) {
  HTTPSTransport::Destination destination;
  std::string host;
  for (auto& [name, values] : options.headers.Build()) {
    if (name == "Host") {
      if (!values.empty()) host = values.front();
      // The host travels as the request's authority, so it is kept out of the ordinary headers.
      continue;
    }
    if (name == "Content-Type" || name == "Accept") continue;  // every request sets them
    for (auto& value : values) destination.headers.emplace_back(name, value);
  }
  if (host.empty()) host = config.ServerName().empty() ? options.server : config.ServerName();
  // Port 0 means unset and 443 is the https default, so neither is written: "dns.example" with
  // port 8443 becomes "dns.example:8443".
  if (options.server_port != 0 && options.server_port != 443) {
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    host += ":" + std::to_string(options.server_port);
  }
  destination.authority = std::move(host);
  const std::string path = options.path.empty() ? "/dns-query" : options.path;
  // Parsing is only a check; the target keeps the configured text, with a leading slash added if
  // needed, so "dns" becomes "/dns".
  if (auto parsed = boost::urls::parse_path(path); !parsed)
    return Error::New("parse \"https://" + destination.authority + path + "\": " + parsed.error().message());
  destination.target = path.front() == '/' ? path : "/" + path;
  return destination;
}

Result<adapter::DNSTransportPtr> NewHTTPS(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                          option::RemoteHTTPSDNSServerOptions options) {
  QL_ASSIGN_OR_RETURN(network::DialerPtr dialer, NewRemoteDialer(ctx, options));
  QL_ASSIGN_OR_RETURN(tls::TLSClientConfigPtr config, ServerTLSConfig(ctx, logger, options));
  // A configured protocol list is kept as it is. The default offers both, so that a server without
  // HTTP/2 can still complete the handshake and be served by the fallback.
  if (config->NextProtos().empty()) config->SetNextProtos({"h2", "http/1.1"});
  // Must come before `config` is moved into the TLS dialer, since it reads the server name from
  // it.
  QL_ASSIGN_OR_RETURN(HTTPSTransport::Destination destination, HTTPDestination(options, *config));
  QL_ASSIGN_OR_RETURN(network::Socksaddr server, ServerAddress(options, 443));
  auto tls_dialer = std::make_shared<tls::Dialer>(dialer, std::move(config));
  return adapter::DNSTransportPtr(std::make_shared<HTTPSTransport>(tag, options, std::move(logger), std::move(dialer),
                                                                   std::move(tls_dialer), std::move(server),
                                                                   std::move(destination)));
}

}  // namespace quorlane::dns
