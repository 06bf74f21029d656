// The core's persistent cache in one bucket-store file.
//
// Layout (names, keys and values are byte strings):
//   "selected", "group_expand", "rule_set", "rdrc2": at the top level, or
//     inside the bucket named by a zero byte and the cache id when one is
//     set; "rdrc2" holds one sub-bucket per DNS server.
//   "clash_mode": top level, key "default" or the cache-id bucket's name.
//   "fakeip_address" (address bytes -> domain, and "fakeip_metadata"),
//   "fakeip_domain4", "fakeip_domain6" (domain -> address bytes): top level.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "core/adapter/cache_file.h"
#include "core/common/context.h"
#include "core/experimental/cachefile/bucket_store.h"
#include "core/experimental/cachefile/timer.h"
#include "core/experimental/cachefile/worker.h"
#include "core/option/options.h"

namespace quorlane::cachefile {

inline constexpr std::chrono::seconds kDefaultRDRCTimeout{7 * 24 * 3600};
inline constexpr std::chrono::seconds kSaveMetadataDelay{10};

class CacheFile final : public adapter::CacheFile, public std::enable_shared_from_this<CacheFile> {
 public:
  // What the cache file takes from its surroundings; tests replace these.
  struct Runtime {
    std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
    TimerFactory new_timer;                                      // default: NewThreadTimer
    std::function<void(std::function<void()>)> spawn;            // background task; default: the worker
    std::chrono::milliseconds lock_timeout{1000};
    std::chrono::milliseconds retry_delay{100};
  };

  // Touches no file: the database opens in the "initialize" stage. A
  // relative path is taken from the working directory.
  static std::shared_ptr<CacheFile> New(const Context& ctx, const option::CacheFileOptions& options);
  static std::shared_ptr<CacheFile> New(const Context& ctx, const option::CacheFileOptions& options, Runtime runtime);
  ~CacheFile() override;

  // Lifecycle
  Error Close() override;
  Error Start(adapter::StartStage stage) override;

  // FakeIPStorage
  std::optional<adapter::FakeIPMetadata> FakeIPMetadata() override;
  Error FakeIPSaveMetadata(const adapter::FakeIPMetadata& metadata) override;
  void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata& metadata) override;
  Error FakeIPStore(const boost::asio::ip::address& address, const std::string& domain) override;
  void FakeIPStoreAsync(const boost::asio::ip::address& address, const std::string& domain,
                        adapter::LoggerPtr logger) override;
  std::optional<std::string> FakeIPLoad(const boost::asio::ip::address& address) override;
  std::optional<boost::asio::ip::address> FakeIPLoadDomain(const std::string& domain, bool want_ipv6) override;
  Error FakeIPReset() override;

  // RDRCStore
  bool LoadRDRC(const std::string& transport_name, const std::string& question_name, uint16_t qtype) override;
  Error SaveRDRC(const std::string& transport_name, const std::string& question_name, uint16_t qtype) override;
  void SaveRDRCAsync(const std::string& transport_name, const std::string& question_name, uint16_t qtype,
                     adapter::LoggerPtr logger) override;

  // CacheFile
  std::optional<bool> LoadGroupExpand(const std::string& group) override;
  std::string LoadMode() override;
  std::optional<adapter::SavedBinary> LoadRuleSet(const std::string& tag) override;
  std::string LoadSelected(const std::string& group) override;
  Error SaveRuleSet(const std::string& tag, const adapter::SavedBinary& saved) override;
  bool StoreFakeIP() const override { return store_fakeip_; }
  Error StoreGroupExpand(const std::string& group, bool expanded) override;
  Error StoreMode(const std::string& mode) override;
  bool StoreRDRC() const override { return store_rdrc_; }
  Error StoreSelected(const std::string& group, const std::string& selected) override;

  std::chrono::nanoseconds RDRCTimeout() const { return rdrc_timeout_; }
  const std::string& Path() const { return path_; }

 private:
  CacheFile() = default;
  std::shared_ptr<Store> DB() const;
  // The transaction helpers: damage found inside resets the file and the
  // operation fails with "database corrupted: " and the reason.
  Error View(const TxFunc& fn);
  Error Batch(const TxFunc& fn);
  Error Update(const TxFunc& fn);
  Error Guard(const std::function<Error(Store&)>& run);
  void Reset();
  Error RemoveFile() const;
  Error CleanUp(Store& store);
  // The bucket `name` of the cache id's scope; nothing when missing.
  std::optional<Bucket> ScopedBucket(Bucket root, std::string_view name) const;
  Result<Bucket> CreateScopedBucket(Bucket root, std::string_view name) const;
  void SaveMetadataLatest();

  using RDRCKey = std::tuple<std::string, std::string, uint16_t>;

  Context ctx_;
  std::string path_;
  std::string cache_id_;  // empty, or a zero byte and the id
  bool store_fakeip_ = false;
  bool store_rdrc_ = false;
  std::chrono::nanoseconds rdrc_timeout_{0};
  Runtime runtime_;

  mutable std::mutex db_mu_;  // guards the handle, not its use
  std::shared_ptr<Store> db_;
  std::mutex reset_access_;

  std::mutex metadata_mu_;
  std::unique_ptr<Timer> save_metadata_timer_;
  std::optional<adapter::FakeIPMetadata> latest_metadata_;
  bool metadata_pending_ = false;  // a deferred save has not run yet

  SerialWorker worker_;

  std::shared_mutex save_fakeip_access_;
  std::map<boost::asio::ip::address, std::string> save_domain_;
  std::map<std::string, boost::asio::ip::address> save_address4_;
  std::map<std::string, boost::asio::ip::address> save_address6_;

  std::shared_mutex save_rdrc_access_;
  std::map<RDRCKey, bool> save_rdrc_;
};

// Makes the cache file of a core instance and registers it in the
// context's service registry as adapter::CacheFile.
Result<std::shared_ptr<adapter::Lifecycle>> NewService(const Context& ctx, option::CacheFileOptions options);

}  // namespace quorlane::cachefile
