/*
 * Persists proxy state (group choices, modes, rule sets, fake-IP mappings and rejected DNS
 * responses) in a bucket store that can be thrown away and rebuilt. New only prepares the object;
 * Start opens the file, removes buckets it does not recognise and only then publishes the handle
 * in db_. Loads and saves after that pass through Guard, which replaces the file when a
 * transaction reports damage. Asynchronous saves of fake-IP mappings and rejected responses first
 * enter in-memory maps, which lookups consult before the file, while metadata saves are merged
 * behind a timer. Close has to end the timer and the worker before the store, because both write
 * through it.
 */
#include "core/experimental/cachefile/cache_file.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/common/service/registry.h"
#include "core/common/log/logger.h"

namespace quorlane::cachefile {

namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kBucketSelected = "selected";
constexpr std::string_view kBucketExpand = "group_expand";
constexpr std::string_view kBucketMode = "clash_mode";
constexpr std::string_view kBucketRuleSet = "rule_set";
constexpr std::string_view kBucketRDRC = "rdrc2";
// CleanUp deletes any bucket not listed here, so a new bucket name must be added or its data is
// lost at the next Start. The fake-IP buckets are not listed because CleanUp keeps them by their
// prefix, and only at the top level.
constexpr std::array<std::string_view, 5> kKnownBuckets{kBucketSelected, kBucketExpand, kBucketMode, kBucketRuleSet,
                                                        kBucketRDRC};
constexpr std::string_view kBucketFakeIPAddress = "fakeip_address";
constexpr std::string_view kBucketFakeIPDomain4 = "fakeip_domain4";
constexpr std::string_view kBucketFakeIPDomain6 = "fakeip_domain6";
// Shares the address bucket with the mappings. The key is 15 bytes long and address keys are 4 or
// 16, so the two cannot collide.
constexpr std::string_view kKeyFakeIPMetadata = "fakeip_metadata";
constexpr std::string_view kDefaultModeKey = "default";
// Upper bound on the tries in Start, including those that only ran out of lock time. With a lock
// wait of one second, a file held elsewhere makes Start fail after about ten seconds.
constexpr int kOpenAttempts = 10;

bool IsKnown(std::string_view name) {
  for (auto known : kKnownBuckets)
    if (name == known) return true;
  return false;
}

// The key form of an address: 4 bytes for IPv4 and 16 for IPv6, in network order. The length alone
// tells AddressFromBytes which family to rebuild; an IPv6 scope id is not kept.
std::string AddressBytes(const ip::address& address) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  auto bytes = address.to_v6().to_bytes();
  return std::string(bytes.begin(), bytes.end());
}

// Reverses AddressBytes. A stored value of any other length gives no address instead of an error,
// so FakeIPLoadDomain treats it like a missing entry.
std::optional<ip::address> AddressFromBytes(std::string_view bytes) {
  if (bytes.size() == 4) {
    ip::address_v4::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return ip::address(ip::address_v4(b));
  }
  if (bytes.size() == 16) {
    ip::address_v6::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return ip::address(ip::address_v6(b));
  }
  return std::nullopt;
}

// Writes the most significant byte first by filling the string from its end: 258 becomes six zero
// bytes, then 1, then 2. Negative values keep their two's complement bytes, which ReadBigEndian64
// turns back into the same number.
std::string BigEndian64(int64_t value) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
    value = static_cast<int64_t>(static_cast<uint64_t>(value) >> 8);
  }
  return out;
}

// Needs at least 8 bytes and does not check; LoadRDRC tests the size before calling. Bytes past
// the eighth are ignored.
int64_t ReadBigEndian64(std::string_view bytes) {
  uint64_t value = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0xff would otherwise widen to -1
  // and set all the higher bits of the result.
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return static_cast<int64_t>(value);
}

// Puts the query type in two fixed bytes before the name, so no separator is needed and types
// never run into names. Type 28 with "a.example" gives the bytes 0 and 28 followed by the nine
// characters, 11 bytes in all.
std::string RDRCKeyBytes(const std::string& question_name, uint16_t qtype) {
  std::string key;
  key.reserve(2 + question_name.size());
  key.push_back(static_cast<char>(qtype >> 8));
  key.push_back(static_cast<char>(qtype & 0xff));
  key += question_name;
  return key;
}

// Only a view: the vector must outlive every use of it. The save methods therefore encode outside
// the transaction body, which also spares a second encoding when Batch runs the body again.
std::string_view AsText(const std::vector<uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::span<const uint8_t> AsBytes(const std::string& text) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

std::shared_ptr<CacheFile> CacheFile::New(const Context& ctx, const option::CacheFileOptions& options) {
  return New(ctx, options, Runtime{});
}

std::shared_ptr<CacheFile> CacheFile::New(const Context& ctx, const option::CacheFileOptions& options,
                                          Runtime runtime) {
  // Held by a shared_ptr from the start, since the asynchronous saves call shared_from_this and
  // weak_from_this.
  std::shared_ptr<CacheFile> file(new CacheFile());
  file->ctx_ = ctx;
  std::string path = options.path.empty() ? "cache.db" : options.path;
  // Fixes a relative path to the directory current at construction, so that a later change of
  // directory does not make Start, Reset and RemoveFile work on different files. If the current
  // directory cannot be read, the path stays relative.
  if (path.front() != '/') {
    std::error_code ec;
    auto base = std::filesystem::current_path(ec);
    if (!ec) path = (base / path).string();
  }
  file->path_ = std::move(path);
  // The leading zero byte marks a scope bucket: the id "home" is stored as a five-byte name.
  // CleanUp recognises scopes by that byte, and it keeps an id such as "selected" from colliding
  // with the bucket of that name.
  if (!options.cache_id.empty()) file->cache_id_ = std::string(1, '\0') + options.cache_id;
  file->store_fakeip_ = options.store_fakeip;
  file->store_rdrc_ = options.store_rdrc;
  if (options.store_rdrc) {
    // A zero or negative time-out counts as not set and falls back to the default.
    file->rdrc_timeout_ = options.rdrc_timeout.value > std::chrono::nanoseconds::zero()
                              ? options.rdrc_timeout.value
                              : std::chrono::nanoseconds(kDefaultRDRCTimeout);
  }
  if (!runtime.now) runtime.now = [] { return std::chrono::system_clock::now(); };
  if (!runtime.new_timer) runtime.new_timer = NewThreadTimer;
  // Captures a bare pointer to the worker because the function is stored inside the same object; a
  // shared_ptr to the file here would be a cycle that keeps it alive for good.
  if (!runtime.spawn)
    runtime.spawn = [worker = &file->worker_](std::function<void()> task) { worker->Post(std::move(task)); };
  file->runtime_ = std::move(runtime);
  return file;
}

CacheFile::~CacheFile() {
  std::unique_ptr<Timer> timer;
  {
    // The timer is moved out under the lock but destroyed after it is released, at the end of the
    // destructor body, while the other members still exist. Its callback may need the same mutex.
    std::lock_guard lock(metadata_mu_);
    timer = std::move(save_metadata_timer_);
  }
}

// ---- lifecycle ----

Error CacheFile::RemoveFile() const {
  // The side files go too, since SQLite could otherwise apply a leftover journal or log to the new
  // database created under the same name. Their removal is best effort; only the main file decides
  // the result, and its absence counts as success.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return SysError("remove " + path_, errno);
  return {};
}

// Acts in the initialize stage only and is a no-op in the others. Each try ends in one of three
// ways: a lock time-out is retried, a damaged or foreign file is removed so that the next try
// creates a new one, and any other error is retried after a pause.
Error CacheFile::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kInitialize) return {};
  std::shared_ptr<Store> store;
  Error last;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    auto opened = Store::Open(path_, {runtime_.lock_timeout});
    if (opened.ok()) {
      store = std::move(*opened);
      break;
    }
    last = opened.error();
    // No pause here, because Store::Open has already spent the whole lock wait.
    if (last.Is(ErrTimeout())) continue;
    if (last.Is(ErrInvalid()) || last.Is(ErrChecksum()) || last.Is(ErrVersionMismatch())) {
      // If the unusable file cannot be removed, further tries would meet it again, so the open
      // error is returned at once.
      if (RemoveFile()) return last;
    }
    if (attempt < kOpenAttempts) std::this_thread::sleep_for(runtime_.retry_delay);
  }
  if (!store) return last;
  // Runs before db_ is set, so no other method can use the store until the cleanup has committed.
  // On failure the store is closed, which gives the lock back.
  if (Error err = CleanUp(*store)) {
    (void)store->Close();
    return err;
  }
  std::lock_guard lock(db_mu_);
  db_ = std::move(store);
  return {};
}

// Deletes buckets that the code does not use, at the top level and one level down inside each
// scope. A bucket named "rdrc", for example, goes while "rdrc2" stays. It works on the store
// directly instead of through Guard, so damage found here makes Start fail and does not trigger
// Reset.
Error CacheFile::CleanUp(Store& store) {
  try {
    return store.Batch([](Tx& tx) -> Error {
      Bucket root = tx.Root();
      for (const auto& name : root.Buckets()) {
        // A name starting with a zero byte is a scope, which is kept itself; only its unknown
        // sub-buckets are deleted. Fake-IP buckets get no exception here because they are stored
        // at the top level alone.
        if (!name.empty() && name.front() == '\0') {
          auto scope = root.Sub(name);
          if (!scope) continue;
          for (const auto& sub : scope->Buckets())
            if (!IsKnown(sub)) QL_RETURN_IF_ERROR(scope->DeleteBucket(sub));
          continue;
        }
        if (IsKnown(name) || (name.size() >= 7 && name.starts_with("fakeip_"))) continue;
        QL_RETURN_IF_ERROR(root.DeleteBucket(name));
      }
      return {};
    });
  } catch (const TxAbort& abort) {
    return Error::New(std::string("database corrupted: ") + abort.what());
  }
}

// Ends the deferred and background saves first, running what is pending,
// so the store closes with everything written and no task or thread left.
Error CacheFile::Close() {
  std::unique_ptr<Timer> timer;
  bool pending;
  {
    std::lock_guard lock(metadata_mu_);
    timer = std::move(save_metadata_timer_);
    pending = metadata_pending_;
  }
  // Destroyed outside metadata_mu_, so a callback already waiting for that mutex can go on. If it
  // also saves the metadata, the same value is merely written twice.
  timer.reset();
  if (pending) SaveMetadataLatest();
  worker_.Close();
  auto db = DB();
  if (!db) return {};
  return db->Close();
}

// ---- transaction helpers ----

std::shared_ptr<Store> CacheFile::DB() const {
  std::lock_guard lock(db_mu_);
  return db_;
}

// The common path of View, Batch and Update. Before Start has succeeded it returns
// ErrDatabaseNotOpen without running the body. On TxAbort it rebuilds the file but still returns
// an error: the body is not retried, and everything cached in the old file is gone.
Error CacheFile::Guard(const std::function<Error(Store&)>& run) {
  auto db = DB();
  if (!db) return ErrDatabaseNotOpen();
  try {
    return run(*db);
  } catch (const TxAbort& abort) {
    Reset();
    return Error::New(std::string("database corrupted: ") + abort.what());
  }
}

Error CacheFile::View(const TxFunc& fn) {
  return Guard([&](Store& db) { return db.View(fn); });
}
Error CacheFile::Batch(const TxFunc& fn) {
  return Guard([&](Store& db) { return db.Batch(fn); });
}
Error CacheFile::Update(const TxFunc& fn) {
  return Guard([&](Store& db) { return db.Update(fn); });
}

// Replaces the file, one caller at a time. The old store must be closed first, because its
// exclusive lock would make the new open time out. db_mu_ is taken only for the swap, so other
// threads are not blocked on it during the lock wait.
void CacheFile::Reset() {
  std::lock_guard reset(reset_access_);
  if (auto db = DB()) (void)db->Close();
  (void)RemoveFile();  // a file that stays is opened again as it is
  auto opened = Store::Open(path_, {runtime_.lock_timeout});
  if (!opened.ok()) return;  // the closed handle stays: "database not open"
  std::lock_guard lock(db_mu_);
  db_ = std::move(*opened);
}

// Finds a bucket inside the scope of the cache id, or at the top level when no id is set. It
// creates nothing, so it also works in read-only transactions, and a missing scope looks the same
// as a missing bucket.
std::optional<Bucket> CacheFile::ScopedBucket(Bucket root, std::string_view name) const {
  if (!cache_id_.empty()) {
    auto scope = root.Sub(cache_id_);
    if (!scope) return std::nullopt;
    root = *scope;
  }
  return root.Sub(name);
}

// The writing counterpart of ScopedBucket: it creates the scope and the bucket as needed, so it
// must run in a writable transaction.
Result<Bucket> CacheFile::CreateScopedBucket(Bucket root, std::string_view name) const {
  if (!cache_id_.empty()) {
    QL_ASSIGN_OR_RETURN(root, root.CreateBucketIfNotExists(cache_id_));
  }
  return root.CreateBucketIfNotExists(name);
}

// ---- groups, mode, rule sets ----

std::string CacheFile::LoadSelected(const std::string& group) {
  std::string selected;
  (void)View([&](Tx& tx) -> Error {  // a file that cannot be read holds nothing
    if (auto bucket = ScopedBucket(tx.Root(), kBucketSelected)) selected = bucket->Get(group).value_or("");
    return {};
  });
  return selected;
}

Error CacheFile::StoreSelected(const std::string& group, const std::string& selected) {
  return Batch([&](Tx& tx) -> Error {
    QL_ASSIGN_OR_RETURN(Bucket bucket, CreateScopedBucket(tx.Root(), kBucketSelected));
    return bucket.Put(group, selected);
  });
}

std::optional<bool> CacheFile::LoadGroupExpand(const std::string& group) {
  std::optional<bool> expanded;
  (void)View([&](Tx& tx) -> Error {
    if (auto bucket = ScopedBucket(tx.Root(), kBucketExpand)) {
      auto value = bucket->Get(group);
      // Anything but a single byte counts as not stored, which the caller can tell apart from a
      // stored false.
      if (value && value->size() == 1) expanded = (*value)[0] == 1;
    }
    return {};
  });
  return expanded;
}

Error CacheFile::StoreGroupExpand(const std::string& group, bool expanded) {
  return Batch([&](Tx& tx) -> Error {
    QL_ASSIGN_OR_RETURN(Bucket bucket, CreateScopedBucket(tx.Root(), kBucketExpand));
    return bucket.Put(group, std::string(1, expanded ? '\1' : '\0'));
  });
}

// Unlike the other settings, modes are not kept in scope buckets: one top-level bucket holds them
// all, with the cache id as the key. The zero byte in front of the id keeps an id of "default"
// apart from the key used when no id is set.
std::string CacheFile::LoadMode() {
  std::string mode;
  const std::string key = cache_id_.empty() ? std::string(kDefaultModeKey) : cache_id_;
  (void)View([&](Tx& tx) -> Error {
    if (auto bucket = tx.Root().Sub(kBucketMode)) mode = bucket->Get(key).value_or("");
    return {};
  });
  return mode;
}

Error CacheFile::StoreMode(const std::string& mode) {
  const std::string key = cache_id_.empty() ? std::string(kDefaultModeKey) : cache_id_;
  return Batch([&](Tx& tx) -> Error {
    QL_ASSIGN_OR_RETURN(Bucket bucket, tx.Root().CreateBucketIfNotExists(kBucketMode));
    return bucket.Put(key, mode);
  });
}

std::optional<adapter::SavedBinary> CacheFile::LoadRuleSet(const std::string& tag) {
  std::optional<adapter::SavedBinary> saved;
  (void)View([&](Tx& tx) -> Error {
    auto bucket = ScopedBucket(tx.Root(), kBucketRuleSet);
    if (!bucket) return {};
    auto value = bucket->Get(tag);
    if (!value || value->empty()) return {};
    adapter::SavedBinary decoded;
    // UnmarshalBinary returns an error that is true on failure, so a value that does not decode is
    // reported as absent and stays in the file.
    if (!decoded.UnmarshalBinary(AsBytes(*value))) saved = std::move(decoded);
    return {};
  });
  return saved;
}

Error CacheFile::SaveRuleSet(const std::string& tag, const adapter::SavedBinary& saved) {
  auto encoded = saved.MarshalBinary();
  return Batch([&](Tx& tx) -> Error {
    QL_ASSIGN_OR_RETURN(Bucket bucket, CreateScopedBucket(tx.Root(), kBucketRuleSet));
    return bucket.Put(tag, AsText(encoded));
  });
}

// ---- fake IP ----

std::optional<std::string> CacheFile::FakeIPLoad(const ip::address& address) {
  {
    // Queued mappings come first, since they are newer than the file. The lock is dropped before
    // the file is read, so a slow transaction does not hold up writers to the queue.
    std::shared_lock lock(save_fakeip_access_);
    auto it = save_domain_.find(address);
    if (it != save_domain_.end()) return it->second;
  }
  std::string domain;
  (void)View([&](Tx& tx) -> Error {
    if (auto bucket = tx.Root().Sub(kBucketFakeIPAddress)) domain = bucket->Get(AddressBytes(address)).value_or("");
    return {};
  });
  if (domain.empty()) return std::nullopt;
  return domain;
}

std::optional<ip::address> CacheFile::FakeIPLoadDomain(const std::string& domain, bool want_ipv6) {
  {
    std::shared_lock lock(save_fakeip_access_);
    const auto& queued = want_ipv6 ? save_address6_ : save_address4_;
    auto it = queued.find(domain);
    if (it != queued.end()) return it->second;
  }
  std::optional<ip::address> address;
  (void)View([&](Tx& tx) -> Error {
    auto bucket = tx.Root().Sub(want_ipv6 ? kBucketFakeIPDomain6 : kBucketFakeIPDomain4);
    if (!bucket) return {};
    if (auto value = bucket->Get(domain)) address = AddressFromBytes(*value);
    return {};
  });
  return address;
}

// Keeps the two directions in step within one transaction. When an address moves from a.example to
// b.example, the old domain is read before Put overwrites it, and its reverse entry is then
// deleted.
Error CacheFile::FakeIPStore(const ip::address& address, const std::string& domain) {
  const std::string key = AddressBytes(address);
  return Batch([&](Tx& tx) -> Error {
    QL_ASSIGN_OR_RETURN(Bucket by_address, tx.Root().CreateBucketIfNotExists(kBucketFakeIPAddress));
    auto old_domain = by_address.Get(key);
    QL_RETURN_IF_ERROR(by_address.Put(key, domain));
    QL_ASSIGN_OR_RETURN(Bucket by_domain, tx.Root().CreateBucketIfNotExists(address.is_v4() ? kBucketFakeIPDomain4
                                                                                            : kBucketFakeIPDomain6));
    // Must come before the last Put: when the domain is unchanged, the entry deleted here is
    // written again, whereas the opposite order would leave it missing.
    if (old_domain) QL_RETURN_IF_ERROR(by_domain.Delete(*old_domain));
    return by_domain.Put(domain, key);
  });
}

void CacheFile::FakeIPStoreAsync(const ip::address& address, const std::string& domain, adapter::LoggerPtr logger) {
  {
    std::unique_lock lock(save_fakeip_access_);
    auto& queued = address.is_v4() ? save_address4_ : save_address6_;
    // When the address is already queued under another domain, that domain's reverse entry goes
    // first, so a lookup of the old name does not find this address in the queue.
    if (auto it = save_domain_.find(address); it != save_domain_.end()) queued.erase(it->second);
    save_domain_[address] = domain;
    queued[domain] = address;
  }
  // The captured shared_ptr keeps the object alive until the task has run. The address, domain and
  // logger are held by value because the caller's arguments may be gone by then.
  runtime_.spawn([self = shared_from_this(), address, domain, logger = std::move(logger)] {
    if (Error err = self->FakeIPStore(address, domain); err && logger) logger->Warn("save FakeIP cache: ", err);
    std::unique_lock lock(self->save_fakeip_access_);
    self->save_domain_.erase(address);
    (address.is_v4() ? self->save_address4_ : self->save_address6_).erase(domain);
  });
}

Error CacheFile::FakeIPReset() {
  // A missing bucket holds no mappings: it counts as already removed.
  return Batch([](Tx& tx) -> Error {
    Bucket root = tx.Root();
    // Deleting the address bucket also drops the saved metadata, which is stored in it.
    for (auto name : {kBucketFakeIPAddress, kBucketFakeIPDomain4, kBucketFakeIPDomain6}) {
      if (!root.Sub(name)) continue;
      QL_RETURN_IF_ERROR(root.DeleteBucket(name));
    }
    return {};
  });
}

// Reads the metadata and deletes it in the same transaction, so a saved copy is handed out once
// and must be saved again to be found later. This is why a load needs a writable transaction.
std::optional<adapter::FakeIPMetadata> CacheFile::FakeIPMetadata() {
  std::optional<adapter::FakeIPMetadata> result;
  (void)Batch([&](Tx& tx) -> Error {
    // Batch may run the body a second time, so a result from the first run is cleared.
    result.reset();
    auto bucket = tx.Root().Sub(kBucketFakeIPAddress);
    if (!bucket) return {};
    auto value = bucket->Get(kKeyFakeIPMetadata);
    if (!value || value->empty()) return {};
    QL_RETURN_IF_ERROR(bucket->Delete(kKeyFakeIPMetadata));
    adapter::FakeIPMetadata decoded;
    Error err = decoded.UnmarshalBinary(AsBytes(*value));
    // Damaged metadata aborts the transaction and makes Guard replace the whole file. With any
    // other decoding error only the metadata entry is removed, and the caller gets nothing.
    if (err.Is(adapter::ErrFakeIPMetadataDamaged())) throw TxAbort(err.Text());
    if (!err) result = std::move(decoded);
    return {};
  });
  return result;
}

Error CacheFile::FakeIPSaveMetadata(const adapter::FakeIPMetadata& metadata) {
  QL_ASSIGN_OR_RETURN(auto encoded, metadata.MarshalBinary());
  return Batch([&](Tx& tx) -> Error {
    QL_ASSIGN_OR_RETURN(Bucket bucket, tx.Root().CreateBucketIfNotExists(kBucketFakeIPAddress));
    return bucket.Put(kKeyFakeIPMetadata, AsText(encoded));
  });
}

// Merges bursts of saves: each call replaces the remembered value and restarts the delay, so only
// the latest one is written once the calls pause. The timer object is kept and reused through
// Reset.
void CacheFile::FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata& metadata) {
  std::lock_guard lock(metadata_mu_);
  latest_metadata_ = metadata;
  metadata_pending_ = true;
  if (save_metadata_timer_) {
    save_metadata_timer_->Reset(kSaveMetadataDelay);
    return;
  }
  // The file owns the timer and the timer owns this callback, so a shared_ptr here would form a
  // cycle.
  std::weak_ptr<CacheFile> weak = weak_from_this();
  save_metadata_timer_ = runtime_.new_timer(kSaveMetadataDelay, [weak] {
    if (auto self = weak.lock()) self->SaveMetadataLatest();
  });
}

// Called by the timer and by Close. It copies the value and clears the pending flag under the lock
// but writes after releasing it, so a new save can be queued during the transaction.
void CacheFile::SaveMetadataLatest() {
  std::optional<adapter::FakeIPMetadata> latest;
  {
    std::lock_guard lock(metadata_mu_);
    latest = latest_metadata_;
    metadata_pending_ = false;
  }
  if (latest) (void)FakeIPSaveMetadata(*latest);  // nobody waits for the result
}

// ---- rejected DNS responses ----

bool CacheFile::LoadRDRC(const std::string& transport_name, const std::string& question_name, uint16_t qtype) {
  {
    std::shared_lock lock(save_rdrc_access_);
    if (save_rdrc_.count(RDRCKey{transport_name, question_name, qtype})) return true;
  }
  const std::string key = RDRCKeyBytes(question_name, qtype);
  std::optional<int64_t> expires;
  Error err = View([&](Tx& tx) -> Error {
    auto rdrc = ScopedBucket(tx.Root(), kBucketRDRC);
    if (!rdrc) return {};
    auto server = rdrc->Sub(transport_name);
    if (!server) return {};
    auto value = server->Get(key);
    if (!value) return {};
    // Too short to hold an expiry, so it is treated as damage: the throw makes Guard replace the
    // file, and the lookup returns false through err.
    if (value->size() < 8) throw TxAbort("invalid rejected-response entry");
    expires = ReadBigEndian64(*value);
    return {};
  });
  if (err || !expires) return false;
  // The entry still counts during the exact second of its expiry: with 1000 stored, a clock at
  // 1000.0 s is a hit and one at 1000.5 s is a miss. The lookup ran read-only, so the removal
  // needs a transaction of its own.
  if (runtime_.now() > std::chrono::system_clock::time_point(std::chrono::seconds(*expires))) {
    (void)Update([&](Tx& tx) -> Error {  // an entry left behind stays expired
      auto rdrc = ScopedBucket(tx.Root(), kBucketRDRC);
      if (!rdrc) return {};
      auto server = rdrc->Sub(transport_name);
      return server ? server->Delete(key) : Error();
    });
    return false;
  }
  return true;
}

Error CacheFile::SaveRDRC(const std::string& transport_name, const std::string& question_name, uint16_t qtype) {
  // Rounds down to whole seconds, the unit LoadRDRC expects: a save at 100.7 s with a 60 s
  // time-out stores 160. It is computed outside the body, so a repeated run writes the same value.
  auto expires = std::chrono::floor<std::chrono::seconds>(runtime_.now() + rdrc_timeout_);
  const std::string key = RDRCKeyBytes(question_name, qtype);
  const std::string value = BigEndian64(expires.time_since_epoch().count());
  return Batch([&](Tx& tx) -> Error {
    QL_ASSIGN_OR_RETURN(Bucket rdrc, CreateScopedBucket(tx.Root(), kBucketRDRC));
    QL_ASSIGN_OR_RETURN(Bucket server, rdrc.CreateBucketIfNotExists(transport_name));
    return server.Put(key, value);
  });
}

void CacheFile::SaveRDRCAsync(const std::string& transport_name, const std::string& question_name, uint16_t qtype,
                              adapter::LoggerPtr logger) {
  RDRCKey key{transport_name, question_name, qtype};
  {
    std::unique_lock lock(save_rdrc_access_);
    // Only the presence of the key counts; LoadRDRC does not look at the value.
    save_rdrc_[key] = true;
  }
  runtime_.spawn([self = shared_from_this(), key = std::move(key), logger = std::move(logger)] {
    // Binds by position, so it relies on the key's fields staying in the order transport, name,
    // type.
    const auto& [transport, name, type] = key;
    if (Error err = self->SaveRDRC(transport, name, type); err && logger) logger->Warn("save RDRC: ", err);
    // The key is dropped after the write, not before, so there is no gap in which a successful
    // save is found neither in memory nor in the file.
    std::unique_lock lock(self->save_rdrc_access_);
    self->save_rdrc_.erase(key);
  });
}

// Registers the object in the context as the cache file and returns the same object as a
// lifecycle. The database is not opened until Start is called with the initialize stage.
Result<std::shared_ptr<adapter::Lifecycle>> NewService(const Context& ctx, option::CacheFileOptions options) {
  auto file = CacheFile::New(ctx, options);
  service::Register<adapter::CacheFile>(ctx, file);
  return std::shared_ptr<adapter::Lifecycle>(file);
}

}  // namespace quorlane::cachefile
