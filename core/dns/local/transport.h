// The "local" DNS server: answers like the operating system would without
// asking its resolver: A and AAAA names from the system hosts file, every
// other question as a fresh query to the machine's configured name servers.
#pragma once

#include <atomic>
#include <memory>

#include "core/adapter/network_manager.h"
#include "core/common/network/dialer.h"
#include "core/dns/hosts/file.h"
#include "core/dns/local/resolv_conf.h"
#include "core/dns/transport/base.h"
#include "core/common/log/logger.h"

namespace quorlane::dns::local {

class Transport final : public TransportAdapter<> {
 public:
  // `network` (may be null) tells which interfaces are the program's own,
  // whose DNS servers are left out.
  Transport(std::string tag, const option::LocalDNSServerOptions& options, network::DialerPtr dialer,
            std::string hosts_path = hosts::kDefaultPath,
            std::shared_ptr<adapter::NetworkManager> network = nullptr);
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  network::Task<Result<adapter::DNSMessage>> Exchange(Context ctx, adapter::DNSMessage query) override;

 private:
  network::Task<Result<Message>> Attempt(const Context& ctx, const std::string& name, const Question& q);
  network::Task<Result<Message>> ExchangeOne(const Context& ctx, const Message& query, const Question& q,
                                             const network::Socksaddr& server, std::chrono::seconds timeout);

  // The servers of the current configuration less those of the program's
  // own interfaces, worked out again when either changes.
  struct Servers {
    std::shared_ptr<const ResolverConfig> config;
    std::vector<std::string> own;
    std::vector<std::string> servers;
  };
  std::shared_ptr<const std::vector<std::string>> ServersOf(const std::shared_ptr<const ResolverConfig>& config);

  network::DialerPtr dialer_;
  hosts::File hosts_;
  std::shared_ptr<adapter::NetworkManager> network_;
  std::atomic<std::shared_ptr<const Servers>> servers_;
};

Result<adapter::DNSTransportPtr> NewTransport(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                              option::LocalDNSServerOptions options);

}  // namespace quorlane::dns::local
