// The DNS router. Until the DNS client lands it answers no query.
#pragma once

#include <memory>

#include "core/adapter/dns.h"
#include "core/log/factory.h"
#include "core/option/options.h"

namespace quorlane::dns {

class Router final : public adapter::DNSRouter {
 public:
  Router(const Context& ctx, log::ContextLoggerPtr logger);

  // Builds the DNS rules of the section.
  Error Initialize(const option::DNSOptions& dns);

  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  network::Task<Result<adapter::DNSMessage>> Exchange(Context ctx, adapter::DNSMessage query,
                                                      adapter::DNSQueryOptions options) override;
  void ClearCache() override;

 private:
  Context ctx_;
  log::ContextLoggerPtr logger_;
};

// Logs as "dns"; the DNS transport and outbound managers must be
// registered before it.
std::shared_ptr<Router> NewRouter(const Context& ctx, log::ObservableFactory& log_factory,
                                  const option::DNSOptions& dns);

}  // namespace quorlane::dns
