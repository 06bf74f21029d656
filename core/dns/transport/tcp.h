// The "tcp" DNS server: a new connection for every query.
#pragma once

#include "core/common/network/dialer.h"
#include "core/dns/transport/base.h"
#include "core/common/log/logger.h"

namespace quorlane::dns {

class TCPTransport final : public TransportAdapter<> {
 public:
  TCPTransport(std::string tag, const option::RemoteDNSServerOptions& options, network::DialerPtr dialer,
               network::Socksaddr server);
  Error Start(adapter::StartStage stage) override;
  Error Close() override { return {}; }
  network::Task<Result<adapter::DNSMessage>> Exchange(Context ctx, adapter::DNSMessage query) override;

 private:
  network::DialerPtr dialer_;
  network::Socksaddr server_;
};

Result<adapter::DNSTransportPtr> NewTCP(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                        option::RemoteDNSServerOptions options);

// One query over a fresh stream to `server`, with `id` on the wire.
network::Task<Result<Message>> ExchangeOverStream(Context ctx, network::Dialer& dialer,
                                                  const network::Socksaddr& server, Bytes query, uint16_t id);

}  // namespace quorlane::dns
