// The core's persistent cache as its users see it: group selections and
// expansion, the clash mode, saved rule-set downloads, fake-IP mappings
// with the allocator state, and rejected DNS responses.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/adapter/fakeip_metadata.h"
#include "core/adapter/lifecycle.h"
#include "core/adapter/registries.h"
#include "core/adapter/saved_binary.h"
#include "core/common/error.h"

namespace quorlane::adapter {

// Where the fake-IP server keeps its mappings and allocator state.
class FakeIPStorage {
 public:
  virtual ~FakeIPStorage() = default;
  // The stored allocator state, removed from the store as it is read.
  virtual std::optional<adapter::FakeIPMetadata> FakeIPMetadata() = 0;
  virtual Error FakeIPSaveMetadata(const adapter::FakeIPMetadata& metadata) = 0;
  // Saves the state a while after the last call, once for a burst.
  virtual void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata& metadata) = 0;
  virtual Error FakeIPStore(const boost::asio::ip::address& address, const std::string& domain) = 0;
  // Queues the mapping and writes it in the background; a failure is
  // logged through `logger`.
  virtual void FakeIPStoreAsync(const boost::asio::ip::address& address, const std::string& domain,
                                LoggerPtr logger) = 0;
  virtual std::optional<std::string> FakeIPLoad(const boost::asio::ip::address& address) = 0;
  virtual std::optional<boost::asio::ip::address> FakeIPLoadDomain(const std::string& domain, bool want_ipv6) = 0;
  // Forgets every mapping.
  virtual Error FakeIPReset() = 0;
};

// Where the DNS client remembers answers of a server that a rule rejected.
class RDRCStore {
 public:
  virtual ~RDRCStore() = default;
  virtual bool LoadRDRC(const std::string& transport_name, const std::string& question_name, uint16_t qtype) = 0;
  virtual Error SaveRDRC(const std::string& transport_name, const std::string& question_name, uint16_t qtype) = 0;
  virtual void SaveRDRCAsync(const std::string& transport_name, const std::string& question_name, uint16_t qtype,
                             LoggerPtr logger) = 0;
};

// Loads never fail: a failure reads as not stored.
class CacheFile : public Lifecycle, public FakeIPStorage, public RDRCStore {
 public:
  virtual std::optional<bool> LoadGroupExpand(const std::string& group) = 0;
  virtual std::string LoadMode() = 0;
  virtual std::optional<SavedBinary> LoadRuleSet(const std::string& tag) = 0;
  virtual std::string LoadSelected(const std::string& group) = 0;
  virtual Error SaveRuleSet(const std::string& tag, const SavedBinary& saved) = 0;
  virtual bool StoreFakeIP() const = 0;
  virtual Error StoreGroupExpand(const std::string& group, bool expanded) = 0;
  virtual Error StoreMode(const std::string& mode) = 0;
  virtual bool StoreRDRC() const = 0;
  virtual Error StoreSelected(const std::string& group, const std::string& selected) = 0;
};
using CacheFilePtr = std::shared_ptr<CacheFile>;

}  // namespace quorlane::adapter
