// What every DNS server shares: its type, tag, the servers it depends on
// and the settings a server upgraded from a legacy entry carries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/adapter/dns.h"
#include "core/dns/message.h"
#include "core/option/dns_servers.h"

namespace quorlane::dns {

template <typename Base = adapter::DNSTransport>
class TransportAdapter : public Base {
 public:
  TransportAdapter(std::string type, std::string tag, std::vector<std::string> dependencies = {})
      : type_(std::move(type)), tag_(std::move(tag)), dependencies_(std::move(dependencies)) {}
  // Dependencies and legacy settings from a local server's options.
  TransportAdapter(std::string type, std::string tag, const option::RawLocalDNSServerOptions& options)
      : type_(std::move(type)), tag_(std::move(tag)) {
    if (options.domain_resolver && !options.domain_resolver->server.empty())
      dependencies_.push_back(options.domain_resolver->server);
    strategy_ = options.LegacyStrategy;
    client_subnet_ = options.LegacyClientSubnet;
  }
  // As above, plus the legacy address resolver.
  TransportAdapter(std::string type, std::string tag, const option::RemoteDNSServerOptions& options)
      : TransportAdapter(std::move(type), std::move(tag),
                         static_cast<const option::RawLocalDNSServerOptions&>(options)) {
    if (!options.LegacyAddressResolver.empty()) dependencies_.push_back(options.LegacyAddressResolver);
  }

  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return dependencies_; }
  option::DomainStrategy LegacyStrategy() const override { return strategy_; }
  std::optional<option::Prefix> LegacyClientSubnet() const override { return client_subnet_; }

 private:
  std::string type_;
  std::string tag_;
  std::vector<std::string> dependencies_;
  option::DomainStrategy strategy_ = option::DomainStrategy::kAsIs;
  std::optional<option::Prefix> client_subnet_;
};

}  // namespace quorlane::dns
