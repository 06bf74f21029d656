// A key-value store of nested buckets in one SQLite file, held under an
// exclusive lock for as long as it is open. Names, keys and values are
// byte strings. Transactions are read-only, all-or-nothing writes, or
// batched writes that concurrent callers share one commit for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/error.h"
#include "core/common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorlane::cachefile {

const Error& ErrTimeout();          // "timeout": the lock wait ran out
const Error& ErrInvalid();          // "invalid database": not a file of this store
const Error& ErrChecksum();         // "checksum error": the file is damaged
const Error& ErrVersionMismatch();  // "version mismatch": another format version
const Error& ErrBucketNotFound();   // "bucket not found"
const Error& ErrDatabaseNotOpen();  // "database not open"
const Error& ErrTxNotWritable();    // "tx not writable"

// Damage found inside a transaction, thrown by the store or by a body; the
// transaction is rolled back and the exception goes on to the caller.
class TxAbort : public std::exception {
 public:
  explicit TxAbort(std::string reason) : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

class Store;
class Tx;

// A bucket inside a transaction; valid until the transaction ends.
class Bucket {
 public:
  std::optional<Bucket> Sub(std::string_view name) const;
  Result<Bucket> CreateBucketIfNotExists(std::string_view name) const;
  // Removes the sub-bucket with everything in it; ErrBucketNotFound when
  // there is none.
  Error DeleteBucket(std::string_view name) const;
  // Names of the sub-buckets in byte order.
  std::vector<std::string> Buckets() const;
  // A copy of the value, or nothing when the key is absent.
  std::optional<std::string> Get(std::string_view key) const;
  Error Put(std::string_view key, std::string_view value) const;
  // Deleting an absent key succeeds.
  Error Delete(std::string_view key) const;

 private:
  friend class Tx;
  Bucket(Tx* tx, int64_t id) : tx_(tx), id_(id) {}
  Tx* tx_;
  int64_t id_;
};

class Tx {
 public:
  // The top level of the file.
  Bucket Root() { return Bucket(this, 0); }
  bool Writable() const { return writable_; }

 private:
  friend class Bucket;
  friend class Store;
  Tx(Store* store, bool writable) : store_(store), writable_(writable) {}
  Store* store_;
  bool writable_;
};

using TxFunc = std::function<Error(Tx&)>;

class Store {
 public:
  struct Options {
    std::chrono::milliseconds lock_timeout{1000};
  };
  // Opens or creates the file: waits for the exclusive lock up to the
  // time-out, then checks that the file is one of this store, of this
  // format version and undamaged.
  static Result<std::shared_ptr<Store>> Open(const std::string& path, Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the file and releases the lock; later calls fail with
  // ErrDatabaseNotOpen. Waits for a running transaction.
  Error Close();

  Error View(const TxFunc& fn);
  Error Update(const TxFunc& fn);
  // As Update, but may share one commit with concurrent Batch calls; when
  // the shared commit fails each body runs again alone. Bodies must give
  // the same result when run twice.
  Error Batch(const TxFunc& fn);

  const std::string& Path() const { return path_; }

 private:
  friend class Bucket;
  Store(std::string path, int lock_fd, sqlite3* db) : path_(std::move(path)), lock_fd_(lock_fd), db_(db) {}
  struct Call;
  Error RunLocked(bool writable, const std::vector<const TxFunc*>& fns);
  void RunBatch(const std::vector<std::shared_ptr<Call>>& calls);
  sqlite3_stmt* Statement(const char* sql);
  Error Exec(const char* sql);
  // Turns a failed SQLite call into an error, throwing TxAbort for damage.
  Error Check(int rc);

  std::string path_;
  int lock_fd_;
  sqlite3* db_;
  std::mutex mu_;  // one transaction at a time on the connection
  std::unordered_map<const char*, sqlite3_stmt*> statements_;

  std::mutex batch_mu_;
  std::condition_variable batch_cv_;
  std::deque<std::shared_ptr<Call>> batch_queue_;
  bool batch_leader_ = false;
};

}  // namespace quorlane::cachefile
