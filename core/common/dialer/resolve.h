// The resolving dialer: a domain destination is resolved through the DNS
// router with the query settings the factory chose, then the addresses
// are dialled one after another through the dialer below. IP destinations
// pass straight through.
#pragma once

#include <mutex>

#include "core/adapter/dns.h"
#include "core/common/network/dialer.h"

namespace quorlane::dialer {

class ResolveDialer final : public network::Dialer {
 public:
  // `server` names a resolver looked up at the first dial (empty: use the
  // transport in `options`, or let the DNS rules choose).
  ResolveDialer(Context ctx, network::DialerPtr upstream, std::string server, adapter::DNSQueryOptions options);

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  network::Dialer* Upstream() const override { return upstream_.get(); }
  const adapter::DNSQueryOptions& QueryOptions() const { return options_; }

 private:
  // The named server's lookup, once; its failure lasts.
  Error Init();
  network::Task<Result<std::vector<boost::asio::ip::address>>> Resolve(const Context& ctx,
                                                                       const network::Socksaddr& destination);

  Context registry_;
  network::DialerPtr upstream_;
  std::string server_;
  adapter::DNSQueryOptions options_;
  std::once_flag init_once_;
  Error init_err_;
};

}  // namespace quorlane::dialer
