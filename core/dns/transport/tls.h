// The "tls" DNS server (DNS over TLS): framed messages over pooled TLS
// connections, each lent to one query at a time. A connection counts its
// own query IDs from 1. A query that fails on a connection taken from the
// idle queue (it may have gone stale) is tried once more on another.
#pragma once

#include "core/common/log/logger.h"
#include "core/dns/transport/base.h"
#include "core/dns/transport/pool.h"
#include "core/transport/tls/dialer.h"

namespace quorlane::dns {

// One pooled connection and the last ID sent on it.
struct TLSDNSConn {
  tls::TLSConnPtr conn;
  uint16_t query_id = 0;
};
using TLSDNSConnPtr = std::shared_ptr<TLSDNSConn>;

class TLSTransport final : public TransportAdapter<> {
 public:
  // At most this many dials run at once.
  static constexpr int kMaxInflightDials = 8;

  TLSTransport(std::string tag, const option::RemoteDNSServerOptions& options, log::ContextLoggerPtr logger,
               std::shared_ptr<tls::Dialer> dialer, network::Socksaddr server);
  Error Start(adapter::StartStage stage) override;
  Error Close() override { return pool_.Close(); }
  void Reset() override { pool_.Reset(); }
  network::Task<Result<adapter::DNSMessage>> Exchange(Context ctx, adapter::DNSMessage query) override;

 private:
  network::Task<Result<TLSDNSConnPtr>> Dial(Context ctx);

  log::ContextLoggerPtr logger_;
  std::shared_ptr<tls::Dialer> dialer_;
  network::Socksaddr server_;
  ConnPool<TLSDNSConnPtr> pool_;
};

Result<adapter::DNSTransportPtr> NewTLS(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                        option::RemoteTLSDNSServerOptions options);

// The TLS client configuration of a "tls", "https" or similar server: its
// "tls" object (all defaults when absent) with TLS always on, and the
// "server" text as the name when no server name is set.
Result<tls::TLSClientConfigPtr> ServerTLSConfig(const Context& ctx, const log::ContextLoggerPtr& logger,
                                                const option::RemoteTLSDNSServerOptions& options);

}  // namespace quorlane::dns
