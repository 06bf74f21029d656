// The "hosts" DNS server: answers A and AAAA questions from fixed entries
// and hosts files; every other question gets a name error.
#pragma once

#include <map>
#include <memory>

#include "core/common/expand_env.h"
#include "core/dns/hosts/file.h"
#include "core/dns/transport/base.h"
#include "core/common/log/logger.h"

namespace quorlane::dns::hosts {

class Transport final : public TransportAdapter<> {
 public:
  Transport(std::string tag, std::vector<std::shared_ptr<File>> files,
            std::map<std::string, std::vector<Address>> predefined);
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  network::Task<Result<adapter::DNSMessage>> Exchange(Context ctx, adapter::DNSMessage query) override;

 private:
  std::vector<std::shared_ptr<File>> files_;
  std::map<std::string, std::vector<Address>> predefined_;
};

Result<adapter::DNSTransportPtr> NewTransport(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                              option::HostsDNSServerOptions options);

}  // namespace quorlane::dns::hosts
