/*
 * Answers DNS queries by posting them over HTTP/3 and checking what comes back. NewHTTP3 turns the
 * options into a dialer, TLS settings, an address and a URL destination, failing at the first part
 * that does not build. Exchange creates the HTTP/3 client on the first query and shares it with
 * later ones. `access_` guards the client pointer and the remembered executor, which Exchange,
 * Reset and Close all touch; no lock is held while a request is in flight.
 */
#include "core/dns/transport/h3.h"

#include <boost/asio/this_coro.hpp>

#include "core/dns/message.h"
#include "core/dns/transport/dialers.h"
#include "core/dns/transport/http_client.h"
#include "core/dns/transport/quic.h"
#include "core/dns/transport/tls.h"
#include "core/transport/dialer/dialer.h"

namespace quorlane::dns {
namespace {
constexpr size_t kMaxBody = 65535;

// HTTP/3 field names are lower case.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

HTTP3Transport::HTTP3Transport(std::string tag, const option::RemoteDNSServerOptions& options,
                               log::ContextLoggerPtr logger, network::DialerPtr dialer, network::Socksaddr server,
                               quic::ClientTLS client_tls, HTTPSTransport::Destination destination)
    : TransportAdapter("h3", std::move(tag), options),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      server_(std::move(server)),
      tls_(std::move(client_tls)),
      destination_(std::move(destination)) {}

Error HTTP3Transport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart) return {};
  return dialer::InitializeDetour(dialer_.get());
}

std::shared_ptr<quic::http3::Client> HTTP3Transport::NewClient(network::Executor ex) const {
  // The closure holds copies and not `this`, so a client still finishing a request can dial
  // without the transport object.
  auto dial = [dialer = dialer_, server = server_, client_tls = tls_](Context ctx) {
    return DialQUIC(std::move(ctx), dialer, server, client_tls);
  };
  return std::make_shared<quic::http3::Client>(std::move(ex), std::move(dial), kMaxBody);
}

Error HTTP3Transport::Close() {
  std::lock_guard lock(access_);
  if (transport_) transport_->Close();
  transport_.reset();
  return {};
}

void HTTP3Transport::Reset() {
  std::lock_guard lock(access_);
  if (transport_) transport_->Close();
  // Before the first query no executor is known, so the pointer stays null and Exchange builds the
  // client. Later resets replace it at once on the same executor.
  transport_ = executor_ ? NewClient(*executor_) : nullptr;
}

network::Task<Result<adapter::DNSMessage>> HTTP3Transport::Exchange(Context ctx, adapter::DNSMessage query) {
  Message packed(query.begin(), query.end());
  // The HTTP stream already pairs the reply with its query, so the ID can be zero on the wire. The
  // reply is returned with the ID the server sent; the query's own is not put back here.
  SetID(packed, 0);
  quic::http3::Request request;
  request.method = "POST";
  request.authority = destination_.authority;
  request.path = destination_.target;
  request.headers.reserve(destination_.headers.size() + 2);
  for (const auto& [name, value] : destination_.headers) request.headers.emplace_back(Lower(name), value);
  request.headers.emplace_back("content-type", "application/dns-message");
  request.headers.emplace_back("accept", "application/dns-message");
  request.body.assign(packed.begin(), packed.end());
  std::shared_ptr<quic::http3::Client> transport;
  {
    auto here = co_await boost::asio::this_coro::executor;
    std::lock_guard lock(access_);
    // The first query's executor is kept for good, so a client made after a reset runs where the
    // earlier one did, whichever executor the later query is on.
    if (!executor_) executor_ = here;
    if (!transport_) transport_ = NewClient(*executor_);
    // The local reference keeps the client alive through the round trip even if Reset or Close
    // drops the member meanwhile. The block ends before the wait, so the mutex is not held across
    // a suspension.
    transport = transport_;
  }
  auto response = co_await transport->RoundTrip(ctx, std::move(request));
  if (!response) co_return response.error();
  if (response->status != 200) co_return Error::New("unexpected status: " + StatusText(response->status));
  Message body(response->body.begin(), response->body.end());
  if (!Validate(body)) co_return Error::New("dns: bad message");
  co_return body;
}

Result<adapter::DNSTransportPtr> NewHTTP3(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                          option::RemoteHTTPSDNSServerOptions options) {
  QL_ASSIGN_OR_RETURN(network::DialerPtr dialer, NewRemoteDialer(ctx, options));
  QL_ASSIGN_OR_RETURN(tls::TLSClientConfigPtr config, ServerTLSConfig(ctx, logger, options));
  // Protocols set in the configuration win; "h3" is filled in only when there are none.
  if (config->NextProtos().empty()) config->SetNextProtos({"h3"});
  // The session cache outlives a reset's new HTTP/3 client.
  auto sessions = std::make_shared<quic::SessionCache>();
  QL_ASSIGN_OR_RETURN(quic::ClientTLS client_tls, QUICClientTLS(config, std::move(sessions)));
  QL_ASSIGN_OR_RETURN(HTTPSTransport::Destination destination, HTTPDestination(options, *config));
  QL_ASSIGN_OR_RETURN(network::Socksaddr server, ServerAddress(options, 443));
  return adapter::DNSTransportPtr(std::make_shared<HTTP3Transport>(tag, options, std::move(logger), std::move(dialer),
                                                                   std::move(server), std::move(client_tls),
                                                                   std::move(destination)));
}

}  // namespace quorlane::dns
