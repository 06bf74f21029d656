// The resolving dialer: a domain destination is resolved through the DNS
// router with the query settings the factory chose, then the addresses
// are dialled through the dialer below, one after another or with the two
// address families raced. IP destinations pass straight through.
#pragma once

#include <mutex>

#include "core/adapter/dns.h"
#include "core/common/network/dialer.h"
#include "core/transport/dialer/parallel.h"

namespace quorlane::dialer {

class ResolveDialer final : public network::Dialer, public ParallelInterfaceDialer {
 public:
  // `server` names a resolver looked up at the first dial (empty: use the
  // transport in `options`, or let the DNS rules choose). `parallel` races
  // the families, the other one after `fallback_delay` (0: 300 ms).
  ResolveDialer(Context ctx, network::DialerPtr upstream, bool parallel, std::string server,
                adapter::DNSQueryOptions options, std::chrono::nanoseconds fallback_delay = {});

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  // With a strategy: only when the dialer below races interfaces; an IP
  // destination takes the plain dial and the strategy has no effect.
  network::Task<Result<network::ConnPtr>> DialParallelInterface(Context ctx, std::string network,
                                                                 network::Socksaddr destination,
                                                                 NetworkStrategyOptions strategy) override;
  network::Task<Result<network::PacketConnPtr>> ListenSerialInterfacePacket(Context ctx,
                                                                             network::Socksaddr destination,
                                                                             NetworkStrategyOptions strategy) override;
  network::Dialer* Upstream() const override { return upstream_.get(); }
  const adapter::DNSQueryOptions& QueryOptions() const { return options_; }
  bool Parallel() const { return parallel_; }

 private:
  // The named server's lookup, once; its failure lasts.
  Error Init();
  network::Task<Result<std::vector<boost::asio::ip::address>>> Resolve(const Context& ctx,
                                                                       const network::Socksaddr& destination);
  network::Task<Result<network::ConnPtr>> DialResolved(Context ctx, std::string network,
                                                       network::Socksaddr destination, NetworkStrategyOptions strategy);

  Context registry_;
  network::DialerPtr upstream_;
  bool parallel_;
  std::string server_;
  adapter::DNSQueryOptions options_;
  std::chrono::nanoseconds fallback_delay_;
  std::once_flag init_once_;
  Error init_err_;
};

// Datagrams written to `domain` (any port) go to `resolved` with the written
// port; datagrams from `resolved` (any port) are reported as coming from
// `domain` with their port. Other addresses pass unchanged.
network::PacketConnPtr NewResolvedPacketConn(network::PacketConnPtr conn, network::Socksaddr domain,
                                             boost::asio::ip::address resolved);

}  // namespace quorlane::dialer
