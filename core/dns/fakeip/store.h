// The fake-IP store: hands out addresses of the configured ranges in
// order, starting over at the end, and remembers which domain each stands
// for, in memory or in the cache file.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/adapter/cache_file.h"
#include "core/adapter/dns.h"
#include "core/common/context.h"
#include "core/common/log/logger.h"

namespace quorlane::dns::fakeip {

using Address = boost::asio::ip::address;

// Pairs kept in memory only; every start begins afresh.
class MemoryStorage final : public adapter::FakeIPStorage {
 public:
  std::optional<adapter::FakeIPMetadata> FakeIPMetadata() override { return std::nullopt; }
  Error FakeIPSaveMetadata(const adapter::FakeIPMetadata&) override { return {}; }
  void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata&) override {}
  Error FakeIPStore(const Address& address, const std::string& domain) override;
  void FakeIPStoreAsync(const Address& address, const std::string& domain, adapter::LoggerPtr) override {
    (void)FakeIPStore(address, domain);
  }
  std::optional<std::string> FakeIPLoad(const Address& address) override;
  std::optional<Address> FakeIPLoadDomain(const std::string& domain, bool want_ipv6) override;
  Error FakeIPReset() override;

 private:
  std::shared_mutex address_mu_;  // taken before domain_mu_
  std::map<Address, std::string> by_address_;
  std::shared_mutex domain_mu_;
  std::map<std::string, Address> domain4_, domain6_;
};

class Store final : public adapter::FakeIPStore {
 public:
  Store(Context ctx, log::ContextLoggerPtr logger, std::optional<option::Prefix> inet4,
        std::optional<option::Prefix> inet6);

  // Chooses the storage and restores the allocation position when the
  // saved ranges equal the configured ones.
  Error Start();
  // Saves the allocation position.
  Error Close();
  bool Contains(const Address& address) const override;
  std::optional<std::string> Lookup(const Address& address) override;
  Error Reset() override;
  // The domain's address of that family, allocated when it has none.
  Result<Address> Create(const std::string& domain, bool ipv6);

 private:
  adapter::FakeIPMetadata Metadata() const;

  Context ctx_;
  log::ContextLoggerPtr logger_;
  std::optional<option::Prefix> inet4_, inet6_;  // masked
  std::optional<Address> inet4_last_, inet6_last_;
  std::shared_ptr<adapter::FakeIPStorage> storage_;
  std::mutex address_mu_;
  std::optional<Address> inet4_current_, inet6_current_;
};

}  // namespace quorlane::dns::fakeip
