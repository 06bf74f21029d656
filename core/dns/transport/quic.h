// The "quic" DNS server (DNS over dedicated QUIC connections, RFC 9250):
// one bidirectional stream per query on a connection shared by every
// query, dialled through the server's dialer (so a detour works). A
// connection to a server seen before resumes its TLS session and sends
// its first queries as 0-RTT early data. A connection that ended
// normally, timed out idle, was reset statelessly or had its 0-RTT
// refused makes the pool start over and the query try once more; any
// other failure is returned at once.
#pragma once

#include "core/common/log/logger.h"
#include "core/common/network/dialer.h"
#include "core/dns/transport/base.h"
#include "core/dns/transport/pool.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/tls/client.h"

namespace quorlane::dns {

// Whether a failed exchange earns a second try on a new connection.
bool RetryableQUICError(const Error& err);

// The client TLS settings of a QUIC server from its TLS configuration; a
// configuration without a standard form has none. Dials with them resume
// through `sessions` and send their first streams as 0-RTT early data.
Result<quic::ClientTLS> QUICClientTLS(const tls::TLSClientConfigPtr& config, quic::SessionCachePtr sessions);

class QUICTransport final : public TransportAdapter<> {
 public:
  QUICTransport(std::string tag, const option::RemoteDNSServerOptions& options, network::DialerPtr dialer,
                network::Socksaddr server, tls::TLSClientConfigPtr tls_config);
  Error Start(adapter::StartStage stage) override;
  Error Close() override { return pool_.Close(); }
  void Reset() override { pool_.Reset(); }
  network::Task<Result<adapter::DNSMessage>> Exchange(Context ctx, adapter::DNSMessage query) override;

  const tls::TLSClientConfigPtr& tls_config() const { return tls_; }
  const network::Socksaddr& server() const { return server_; }

 private:
  network::Task<Result<quic::ConnectionPtr>> Dial(Context ctx);

  network::DialerPtr dialer_;
  network::Socksaddr server_;
  tls::TLSClientConfigPtr tls_;
  quic::SessionCachePtr sessions_ = std::make_shared<quic::SessionCache>();
  ConnPool<quic::ConnectionPtr> pool_;
};

Result<adapter::DNSTransportPtr> NewQUIC(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                         option::RemoteTLSDNSServerOptions options);

// Dials a QUIC connection to `server` over a datagram connection of
// `dialer`, closing it when QUIC cannot be established.
network::Task<Result<quic::ConnectionPtr>> DialQUIC(Context ctx, network::DialerPtr dialer,
                                                    network::Socksaddr server, quic::ClientTLS client_tls);

}  // namespace quorlane::dns
