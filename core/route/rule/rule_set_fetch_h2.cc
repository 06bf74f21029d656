/*
 * Dials rule-set servers and runs GETs over HTTP/2 connections that outlive one download.
 * DialFetchTarget opens TCP and, for "https", TLS, and sorts the connection by the protocol the
 * handshake chose. KeepHTTP2 wraps an HTTP/2 one in a FetchHTTP2 and stores it in the HTTPClient
 * under the target's address, where KeptHTTP2 finds it for the next download. GetOverHTTP2 sends
 * its request through the HTTP/2 client inside, which calls back into Dial when it needs a
 * connection.
 */
#include "core/route/rule/rule_set_fetch_h2.h"

#include <fmt/format.h>

#include <mutex>

#include "core/dns/transport/http2_client.h"
#include "core/transport/tls/client.h"

namespace quorlane::rule {

namespace {

// A rule set is read whole, so a wide window lets a large one arrive at
// the link's speed rather than at 64 KiB per round trip; what arrives is
// taken into the body at once, so the window costs no buffer of its own.
constexpr uint32_t kFetchReceiveWindow = 4u << 20;

}  // namespace

// The shared HTTP/2 client of one server. Its first connection is the one
// whose handshake chose HTTP/2; later ones are dialled the same way.
class FetchHTTP2 final : public adapter::HTTPClient::Multiplexed {
 public:
  // The dial callback captures `this`, so the object must stay at one address; KeepHTTP2 creates
  // it in a shared pointer. Headers are kept because GetOverHTTP2 reads the etag from them.
  FetchHTTP2(network::DialerPtr dialer, FetchTarget target, tls::TLSConnPtr first, std::chrono::nanoseconds idle)
      : dialer_(std::move(dialer)),
        target_(std::move(target)),
        first_(std::move(first)),
        client_(
            [this](Context ctx) { return Dial(std::move(ctx)); },
            dns::HTTP2ClientOptions{.max_body = kMaxRuleSetDownload,
                                    .keep_headers = true,
                                    .receive_window = kFetchReceiveWindow,
                                    .idle = idle}) {}

  void CloseIdleConnections() override { client_.CloseIdleConnections(); }
  dns::HTTP2Client& client() { return client_; }

 private:
  // The first call hands out the connection that was dialled before this object existed; later
  // calls find first_ empty and open a new one.
  network::Task<Result<tls::TLSConnPtr>> Dial(Context ctx) {
    tls::TLSConnPtr first;
    {
      // The lock covers only the swap and is released before the co_await below, as a suspended
      // coroutine must not hold a mutex.
      std::lock_guard lock(mu_);
      first = std::exchange(first_, nullptr);
    }
    if (first) co_return first;
    auto dialed = co_await DialFetchTarget(std::move(ctx), dialer_, target_);
    if (!dialed) co_return dialed.error();
    // Exactly one of the two is set, so without http2 there is an http1 to close.
    if (dialed->http2) co_return dialed->http2;
    (void)dialed->http1->Close();
    co_return Error::New("the server no longer offers HTTP/2");
  }

  network::DialerPtr dialer_;
  FetchTarget target_;
  std::mutex mu_;
  tls::TLSConnPtr first_;
  // Declared last, so that it is built after, and destroyed before, the members its dial callback
  // uses.
  dns::HTTP2Client client_;
};

// Also the key under which the HTTPClient keeps the connection, so URLs with the same host and
// port share it whatever their path.
std::string FetchTarget::Address() const { return network::Socksaddr::FromHost(host, port).String(); }

Error ErrRuleSetTooLarge() {
  return Error::New(fmt::format("rule-set download is larger than {} bytes", kMaxRuleSetDownload));
}

// When a step after the TCP dial fails, the connection is closed here, since the caller gets only
// the error.
network::Task<Result<FetchConn>> DialFetchTarget(Context ctx, network::DialerPtr dialer, const FetchTarget& target) {
  auto dialed = co_await dialer->DialContext(ctx, "tcp", network::Socksaddr::FromHost(target.host, target.port));
  if (!dialed) co_return dialed.error();
  network::ConnPtr conn = *dialed;
  if (!target.tls) co_return FetchConn{conn, nullptr};
  option::OutboundTLSOptions options;
  options.enabled = true;
  // The host without a port, unlike host_header, which may carry one.
  options.server_name = target.host;
  options.alpn = {"h2", "http/1.1"};
  auto config = tls::NewSTDClient(ctx, nullptr, target.host, options);
  if (!config) {
    (void)conn->Close();
    co_return config.error();
  }
  auto secured = co_await tls::ClientHandshake(ctx, conn, **config);
  if (!secured) {
    (void)conn->Close();
    co_return secured.error();
  }
  // A server that negotiates no protocol ends up in the HTTP/1.1 arm, as does one that picks
  // "http/1.1".
  if ((*secured)->State().negotiated_protocol == "h2") co_return FetchConn{nullptr, *secured};
  co_return FetchConn{*secured, nullptr};
}

std::shared_ptr<FetchHTTP2> KeptHTTP2(adapter::HTTPClient& client, const FetchTarget& target) {
  // Only rule-set downloads keep anything in the client.
  return std::static_pointer_cast<FetchHTTP2>(client.FindMultiplexed(target.Address()));
}

// `conn` must really be a TLSConn, as the cast does not check it; Exchange passes the http2 member
// of a FetchConn. `idle` is fixed here for later requests through this client too.
std::shared_ptr<FetchHTTP2> KeepHTTP2(adapter::HTTPClient& client, const FetchTarget& target, network::ConnPtr conn,
                                      std::chrono::nanoseconds idle) {
  auto h2 = std::make_shared<FetchHTTP2>(client.Dialer(), target,
                                         std::static_pointer_cast<tls::TLSConn>(std::move(conn)), idle);
  client.KeepMultiplexed(target.Address(), h2);
  return h2;
}

network::Task<Result<FetchResponse>> GetOverHTTP2(Context ctx, FetchHTTP2& h2, const FetchTarget& target,
                                                  std::string etag) {
  dns::HTTPRequest request;
  request.method = "GET";
  request.authority = target.host_header;
  request.target = target.path_and_query;
  // HTTP/2 requires field names in lower case.
  request.headers = {{"user-agent", "quorlane"}, {"accept-encoding", "identity"}};
  if (!etag.empty()) request.headers.emplace_back("if-none-match", std::move(etag));
  auto response = co_await h2.client().RoundTrip(ctx, request);
  if (!response) {
    // Replaced by the error the HTTP/1.1 path gives, so callers see one message for both
    // protocols.
    if (response.error().Is(dns::ErrBodyTooLarge())) co_return ErrRuleSetTooLarge();
    co_return response.error();
  }
  if (ctx.Done()) co_return ctx.Err();
  FetchResponse out;
  out.status = unsigned(response->status);
  // HTTP/2 carries no reason phrase: the standard one stands in.
  const size_t blank = response->status_text.find(' ');
  // "404 Not Found" gives "Not Found"; a text without a blank leaves the reason empty.
  if (blank != std::string::npos) out.reason = response->status_text.substr(blank + 1);
  for (auto& [name, value] : response->headers)
    if (name == "etag") out.etag = std::move(value);
  if (out.status == 200) out.body = std::move(response->body);
  co_return out;
}

}  // namespace quorlane::rule
