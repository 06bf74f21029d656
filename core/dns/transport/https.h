// The "https" DNS server (DNS over HTTPS, POST form): each query is the
// body of a POST over HTTP/2, or over HTTP/1.1 for the rest of the
// server's life once a connection to it negotiates anything but "h2".
// Every connection goes to the configured server address through the
// server's own dialer and TLS client, whatever host the URL names.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/common/log/logger.h"
#include "core/dns/transport/base.h"
#include "core/dns/transport/http1_client.h"
#include "core/dns/transport/http2_client.h"
#include "core/transport/tls/dialer.h"

namespace quorlane::dns {

// "fallback to HTTP/1.1": the HTTP/2 dial met a server without "h2".
const Error& ErrFallbackHTTP1();

// The two clients and the sticky fallback flag. A clone shares the
// HTTP/1.1 client and the flag and gets a fresh HTTP/2 client.
class HTTPSTransportWrapper {
 public:
  // `dial` makes a handshaken TLS connection to the server.
  explicit HTTPSTransportWrapper(TLSDialFunc dial);
  network::Task<Result<HTTPResponse>> RoundTrip(Context ctx, const HTTPRequest& request);
  void CloseIdleConnections();
  std::shared_ptr<HTTPSTransportWrapper> Clone() const;
  bool FellBack() const { return fallback_->load(); }

 private:
  HTTPSTransportWrapper(TLSDialFunc dial, std::shared_ptr<HTTP1Client> h1, std::shared_ptr<std::atomic<bool>> fallback);
  TLSDialFunc H2Dial() const;

  TLSDialFunc dial_;
  std::shared_ptr<std::atomic<bool>> fallback_;
  std::shared_ptr<HTTP2Client> h2_;
  std::shared_ptr<HTTP1Client> h1_;
};

class HTTPSTransport final : public TransportAdapter<> {
 public:
  struct Destination {
    std::string authority;                                     // the URL's host, with ":port" unless 443
    std::string target;                                        // the URL's escaped path
    std::vector<std::pair<std::string, std::string>> headers;  // without Host
  };
  HTTPSTransport(std::string tag, const option::RemoteDNSServerOptions& options, log::ContextLoggerPtr logger,
                 network::DialerPtr dialer, std::shared_ptr<tls::Dialer> tls_dialer, network::Socksaddr server,
                 Destination destination);
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void Reset() override;
  network::Task<Result<adapter::DNSMessage>> Exchange(Context ctx, adapter::DNSMessage query) override;

  const Destination& destination() const { return destination_; }
  bool FellBack() const;

 private:
  network::Task<Result<Message>> Request(Context ctx, Bytes query);
  void Renew();

  log::ContextLoggerPtr logger_;
  network::DialerPtr dialer_;
  Destination destination_;
  mutable std::mutex access_;
  std::shared_ptr<HTTPSTransportWrapper> transport_;
  std::chrono::steady_clock::time_point reset_at_{};
};

// The request URL of an "https" or "h3" server: a "Host" header names the
// host (else the TLS server name, else "server"), a port other than 443
// follows it, and the path defaults to "/dns-query".
Result<HTTPSTransport::Destination> HTTPDestination(const option::RemoteHTTPSDNSServerOptions& options,
                                                    const tls::TLSClientConfig& config);

Result<adapter::DNSTransportPtr> NewHTTPS(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                          option::RemoteHTTPSDNSServerOptions options);

}  // namespace quorlane::dns
