// The "h3" DNS server (DNS over HTTPS on HTTP/3, POST form): each query is
// the body of a POST on a connection the HTTP/3 client keeps, every one
// dialled through the server's dialer to the configured address whatever
// host the URL names; a connection made again resumes and sends its
// first requests as 0-RTT early data. Bodies over 65535 bytes are
// refused, never buffered.
#pragma once

#include <mutex>

#include "core/common/log/logger.h"
#include "core/dns/transport/base.h"
#include "core/dns/transport/https.h"
#include "core/transport/quic/http3/session.h"

namespace quorlane::dns {

class HTTP3Transport final : public TransportAdapter<> {
 public:
  HTTP3Transport(std::string tag, const option::RemoteDNSServerOptions& options, log::ContextLoggerPtr logger,
                 network::DialerPtr dialer, network::Socksaddr server, quic::ClientTLS client_tls,
                 HTTPSTransport::Destination destination);
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void Reset() override;
  network::Task<Result<adapter::DNSMessage>> Exchange(Context ctx, adapter::DNSMessage query) override;

  const HTTPSTransport::Destination& destination() const { return destination_; }
  const network::Socksaddr& server() const { return server_; }

 private:
  std::shared_ptr<quic::http3::Client> NewClient(network::Executor ex) const;

  log::ContextLoggerPtr logger_;  // kept; this server writes no lines
  network::DialerPtr dialer_;
  network::Socksaddr server_;
  quic::ClientTLS tls_;
  HTTPSTransport::Destination destination_;
  std::mutex access_;
  std::optional<network::Executor> executor_;  // the client's, from the first query
  std::shared_ptr<quic::http3::Client> transport_;
};

Result<adapter::DNSTransportPtr> NewHTTP3(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                          option::RemoteHTTPSDNSServerOptions options);

}  // namespace quorlane::dns
