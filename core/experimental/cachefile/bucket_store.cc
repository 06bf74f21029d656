/*
 * Stores nested buckets of byte keys and values in one SQLite file. Open takes a file lock, then
 * opens and checks the database; Close releases them in the opposite order. Transactions run one
 * at a time under mu_ through RunLocked, which begins, calls the functions and commits or rolls
 * back. Bucket methods run on prepared statements that the Store caches, and are meant for use
 * inside such a function. Damage met by a statement is thrown as TxAbort out through RunLocked,
 * while other failures come back as Error or read as absent.
 */
#include "core/experimental/cachefile/bucket_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quorlane::cachefile {

namespace {

// Marks the files of this store and the layout of their tables.
constexpr int kApplicationID = 0x716c6331;  // "qlc1"
// Written to user_version in a new file. A file with another number is refused, not converted, so
// a change to kSchema needs a new number.
constexpr int kFormatVersion = 1;

// The bucket id is the table's rowid, which CreateBucketIfNotExists relies on to learn the id of a
// new row. A name is unique within its parent only, so two parents can hold buckets of the same
// name.
constexpr const char* kSchema =
    "CREATE TABLE buckets(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL,"
    " UNIQUE(parent, name));"
    "CREATE TABLE items(bucket INTEGER NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY(bucket, key)) WITHOUT ROWID;";

bool IsDamage(int rc) {
  // Extended codes keep the primary code in the low byte: 267 (SQLITE_CORRUPT_VTAB) & 0xff is 11,
  // SQLITE_CORRUPT.
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Ends a statement's run when it leaves scope.
struct StatementRun {
  sqlite3_stmt* stmt;
  // Cached statements are used again, so a run must not leave one active in the middle of its rows
  // or holding the last call's values.
  ~StatementRun() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

void BindText(sqlite3_stmt* stmt, int index, std::string_view bytes) {
  // A non-null pointer keeps an empty value a zero-length blob, not NULL.
  static const char kEmpty = 0;
  // Bound as a blob despite the function's name, so keys compare byte by byte. SQLITE_TRANSIENT
  // makes SQLite copy the bytes, so the view need not outlive this call.
  sqlite3_bind_blob(stmt, index, bytes.empty() ? &kEmpty : bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_TRANSIENT);
}

std::string ColumnBytes(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  int size = sqlite3_column_bytes(stmt, column);
  // SQLite returns a null pointer for a zero-length blob, so an empty value arrives here and
  // becomes an empty string.
  if (!data || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Polls instead of blocking, so that the wait can end. With a timeout of 25 ms it tries at about
// 0, 10, 20 and 30 ms and then gives up; a timeout of zero still makes one try.
Error LockFile(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return SysError("flock", errno);
    if (std::chrono::steady_clock::now() >= deadline) return ErrTimeout();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads one integer pragma; damage and foreign files come out as the
// store's own errors.
Result<int> PragmaInt(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  int value = rc == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  if (rc == SQLITE_ROW) return value;
  if ((rc & 0xff) == SQLITE_NOTADB) return ErrInvalid();
  if ((rc & 0xff) == SQLITE_CORRUPT) return ErrChecksum();
  return Error::New(sqlite3_errstr(rc));
}

Error ExecOn(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return {};
  if ((rc & 0xff) == SQLITE_NOTADB) return ErrInvalid();
  if ((rc & 0xff) == SQLITE_CORRUPT) return ErrChecksum();
  return Error::New(sqlite3_errmsg(db));
}

// SQLite gives every connection a lookaside pool for small allocations and
// a first batch of page-cache slots, about 130 KiB that it writes through
// at once: in a fresh process three dozen page faults, close to a third of
// what opening this small store costs. Neither pays off for a store this
// size, so both are left to the general allocator. The settings must come
// before SQLite initializes itself (it refuses them afterwards, changing
// nothing).
void ConfigureSqlite() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)configured;
}

// Checks a freshly opened file, giving an empty one the store's tables.
Error Prepare(sqlite3* db) {
  // Comes before the first use of the WAL: in exclusive mode SQLite then keeps the WAL index in
  // its own memory and needs no shared-memory file.
  QL_RETURN_IF_ERROR(ExecOn(db, "PRAGMA locking_mode=EXCLUSIVE"));
  // SQLite reads the file lazily, so one that is no database fails in these first statements and
  // not in sqlite3_open_v2.
  QL_ASSIGN_OR_RETURN(int tables, PragmaInt(db, "SELECT count(*) FROM sqlite_schema"));
  QL_ASSIGN_OR_RETURN(int application, PragmaInt(db, "PRAGMA application_id"));
  QL_ASSIGN_OR_RETURN(int version, PragmaInt(db, "PRAGMA user_version"));
  // A new file has no tables and zero for both numbers. A file with tables but application id 0
  // belongs to something else and ends in ErrInvalid below.
  if (tables == 0 && application == 0 && version == 0) {
    QL_RETURN_IF_ERROR(ExecOn(db, "PRAGMA journal_mode=WAL"));
    // Tables and marks go in as one transaction, so an interrupted creation leaves a file that
    // still counts as empty. The journal mode is set before it because SQLite cannot switch to WAL
    // inside a transaction.
    std::string create = std::string("BEGIN;") + kSchema + "PRAGMA application_id=" + std::to_string(kApplicationID) +
                         ";PRAGMA user_version=" + std::to_string(kFormatVersion) + ";COMMIT;";
    if (Error err = ExecOn(db, create.c_str())) {
      (void)ExecOn(db, "ROLLBACK");
      return err;
    }
  } else if (application != kApplicationID) {
    return ErrInvalid();
  } else if (version != kFormatVersion) {
    return ErrVersionMismatch();
  }
  QL_RETURN_IF_ERROR(ExecOn(db, "PRAGMA journal_mode=WAL"));
  // In WAL mode this skips the sync at each commit: a power loss may undo the latest transactions
  // but does not corrupt the file.
  QL_RETURN_IF_ERROR(ExecOn(db, "PRAGMA synchronous=NORMAL"));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr);
  std::string verdict;
  // A sound file yields the single row "ok". A failed prepare or step leaves the verdict empty,
  // which counts as damage too.
  if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) verdict = ColumnBytes(stmt, 0);
  sqlite3_finalize(stmt);
  if (verdict != "ok") return ErrChecksum();
  return {};
}

}  // namespace

const Error& ErrTimeout() {
  // Made on first use and never destroyed, so the reference stays valid during exit. The functions
  // below do the same.
  static const Error& err = *new Error(Error::New("timeout"));
  return err;
}
const Error& ErrInvalid() {
  static const Error& err = *new Error(Error::New("invalid database"));
  return err;
}
const Error& ErrChecksum() {
  static const Error& err = *new Error(Error::New("checksum error"));
  return err;
}
const Error& ErrVersionMismatch() {
  static const Error& err = *new Error(Error::New("version mismatch"));
  return err;
}
const Error& ErrBucketNotFound() {
  static const Error& err = *new Error(Error::New("bucket not found"));
  return err;
}
const Error& ErrDatabaseNotOpen() {
  static const Error& err = *new Error(Error::New("database not open"));
  return err;
}
const Error& ErrTxNotWritable() {
  static const Error& err = *new Error(Error::New("tx not writable"));
  return err;
}

// ---- Bucket ----

std::optional<Bucket> Bucket::Sub(std::string_view name) const {
  auto* stmt = tx_->store_->Statement("SELECT id FROM buckets WHERE parent=?1 AND name=?2");
  StatementRun run{stmt};
  sqlite3_bind_int64(stmt, 1, id_);
  BindText(stmt, 2, name);
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return Bucket(tx_, sqlite3_column_int64(stmt, 0));
  if (rc != SQLITE_DONE) (void)tx_->store_->Check(rc);  // damage throws; else read as absent
  return std::nullopt;
}

Result<Bucket> Bucket::CreateBucketIfNotExists(std::string_view name) const {
  // The lookup comes before the write check, so an existing bucket is returned even in a read-only
  // transaction.
  if (auto sub = Sub(name)) return *sub;
  if (!tx_->writable_) return ErrTxNotWritable();
  auto* stmt = tx_->store_->Statement("INSERT INTO buckets(parent, name) VALUES(?1, ?2)");
  StatementRun run{stmt};
  sqlite3_bind_int64(stmt, 1, id_);
  BindText(stmt, 2, name);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) return tx_->store_->Check(rc);
  return Bucket(tx_, sqlite3_last_insert_rowid(tx_->store_->db_));
}

Error Bucket::DeleteBucket(std::string_view name) const {
  if (!tx_->writable_) return ErrTxNotWritable();
  auto sub = Sub(name);
  if (!sub) return ErrBucketNotFound();
  // Both statements collect the bucket and all buckets below it: for 1 holding 2 and 2 holding 3,
  // deleting 1 gives the ids 1, 2 and 3. Items go first, because the second statement deletes the
  // rows that this walk follows.
  static constexpr const char* kItems =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT b.id FROM buckets b JOIN tree ON b.parent=tree.id)"
      " DELETE FROM items WHERE bucket IN tree";
  static constexpr const char* kBuckets =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT b.id FROM buckets b JOIN tree ON b.parent=tree.id)"
      " DELETE FROM buckets WHERE id IN tree";
  for (const char* sql : {kItems, kBuckets}) {
    auto* stmt = tx_->store_->Statement(sql);
    StatementRun run{stmt};
    sqlite3_bind_int64(stmt, 1, sub->id_);
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) return tx_->store_->Check(rc);
  }
  return {};
}

std::vector<std::string> Bucket::Buckets() const {
  auto* stmt = tx_->store_->Statement("SELECT name FROM buckets WHERE parent=?1 ORDER BY name");
  StatementRun run{stmt};
  sqlite3_bind_int64(stmt, 1, id_);
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) names.push_back(ColumnBytes(stmt, 0));
  if (rc != SQLITE_DONE) (void)tx_->store_->Check(rc);  // damage throws; else read as absent
  return names;
}

std::optional<std::string> Bucket::Get(std::string_view key) const {
  auto* stmt = tx_->store_->Statement("SELECT value FROM items WHERE bucket=?1 AND key=?2");
  StatementRun run{stmt};
  sqlite3_bind_int64(stmt, 1, id_);
  BindText(stmt, 2, key);
  int rc = sqlite3_step(stmt);
  // The value is copied out before `run` resets the statement, which would invalidate SQLite's
  // pointer.
  if (rc == SQLITE_ROW) return ColumnBytes(stmt, 0);
  if (rc != SQLITE_DONE) (void)tx_->store_->Check(rc);  // damage throws; else read as absent
  return std::nullopt;
}

Error Bucket::Put(std::string_view key, std::string_view value) const {
  if (!tx_->writable_) return ErrTxNotWritable();
  auto* stmt = tx_->store_->Statement("INSERT OR REPLACE INTO items(bucket, key, value) VALUES(?1, ?2, ?3)");
  StatementRun run{stmt};
  sqlite3_bind_int64(stmt, 1, id_);
  BindText(stmt, 2, key);
  BindText(stmt, 3, value);
  int rc = sqlite3_step(stmt);
  return rc == SQLITE_DONE ? Error() : tx_->store_->Check(rc);
}

Error Bucket::Delete(std::string_view key) const {
  if (!tx_->writable_) return ErrTxNotWritable();
  auto* stmt = tx_->store_->Statement("DELETE FROM items WHERE bucket=?1 AND key=?2");
  StatementRun run{stmt};
  sqlite3_bind_int64(stmt, 1, id_);
  BindText(stmt, 2, key);
  int rc = sqlite3_step(stmt);
  // Deleting a key that is absent also ends in SQLITE_DONE, so it is no error.
  return rc == SQLITE_DONE ? Error() : tx_->store_->Check(rc);
}

// ---- Store ----

Result<std::shared_ptr<Store>> Store::Open(const std::string& path, Options options) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open " + path, errno);
  // Taken before SQLite touches the file and held until Close. A second Open of the same path,
  // even in this process, waits for it up to lock_timeout.
  if (Error err = LockFile(fd, options.lock_timeout)) {
    ::close(fd);
    return err;
  }
  ConfigureSqlite();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Error err;
  if (rc != SQLITE_OK) {
    err = Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  } else {
    sqlite3_extended_result_codes(db, 1);
    err = Prepare(db);
  }
  if (err) {
    // A failed sqlite3_open_v2 can still hand back a handle that has to be closed; closing null
    // does nothing.
    sqlite3_close(db);
    // The descriptor closes last: closing it drops every POSIX lock the
    // process holds on the file, SQLite's own among them.
    ::close(fd);
    return err;
  }
  return std::shared_ptr<Store>(new Store(path, fd, db));
}

Store::~Store() { (void)Close(); }

Error Store::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return ErrDatabaseNotOpen();
  // SQLite refuses to close a connection that still has prepared statements, so they are finalized
  // first.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  int rc = sqlite3_close(db_);
  Error err = rc == SQLITE_OK ? Error() : Error::New(sqlite3_errstr(rc));
  db_ = nullptr;
  ::close(lock_fd_);
  lock_fd_ = -1;
  return err;
}

// Returns one shared statement per SQL text, kept until Close. A run of a text must therefore end
// before the same text is run again.
sqlite3_stmt* Store::Statement(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // A schema that cannot be read is a damaged file.
    throw TxAbort(sqlite3_errmsg(db_));
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

Error Store::Exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Error() : Check(rc);
}

Error Store::Check(int rc) {
  // Thrown and not returned, so that damage also gets out of calls such as Get, which have no
  // error to return.
  if (IsDamage(rc)) throw TxAbort(sqlite3_errmsg(db_));
  return Error::New(sqlite3_errmsg(db_));
}

// The caller holds mu_. All functions share one transaction: the first error stops the rest and
// undoes what the earlier ones wrote. An exception is passed on after the rollback.
Error Store::RunLocked(bool writable, const std::vector<const TxFunc*>& fns) {
  if (!db_) return ErrDatabaseNotOpen();
  QL_RETURN_IF_ERROR(Exec(writable ? "BEGIN IMMEDIATE" : "BEGIN"));
  Tx tx(this, writable);
  Error err;
  try {
    for (const TxFunc* fn : fns) {
      if ((err = (*fn)(tx))) break;
    }
    if (!err) err = Exec(writable ? "COMMIT" : "END");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  // Some errors make SQLite roll back by itself. Autocommit is on again then, and no transaction
  // is left to end.
  if (err && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return err;
}

Error Store::View(const TxFunc& fn) {
  std::lock_guard lock(mu_);
  return RunLocked(false, {&fn});
}

Error Store::Update(const TxFunc& fn) {
  std::lock_guard lock(mu_);
  return RunLocked(true, {&fn});
}

// One caller's entry in a batch. `fn` points at the caller's own function, which stays alive
// because Batch waits for `done`. The leader fills in the outcome without batch_mu_ and sets
// `done` under it, so a caller that sees `done` also sees the outcome.
struct Store::Call {
  const TxFunc* fn;
  Error result;
  std::exception_ptr abort;
  bool done = false;
};

// Tries all calls in one transaction and, if that fails, runs each in its own, so that an error
// reaches just the call that caused it. If the second of three fails, the first and third still
// commit. The first has then run twice, so the effects of a function outside the transaction must
// bear repeating.
void Store::RunBatch(const std::vector<std::shared_ptr<Call>>& calls) {
  std::vector<const TxFunc*> fns;
  for (const auto& call : calls) fns.push_back(call->fn);
  std::lock_guard lock(mu_);
  bool shared_ok = false;
  if (calls.size() > 1) {
    try {
      shared_ok = !RunLocked(true, fns);
    } catch (...) {
      shared_ok = false;
    }
  }
  for (const auto& call : calls) {
    // After a shared commit the results keep their initial value, which means success.
    if (shared_ok) continue;
    try {
      call->result = RunLocked(true, {call->fn});
    } catch (...) {
      call->abort = std::current_exception();
    }
  }
}

// The first caller to find no leader becomes one and runs the whole queue. Calls arriving while it
// works gather in the queue and share the next transaction: if B and C come during A's commit,
// whichever wakes first runs both.
Error Store::Batch(const TxFunc& fn) {
  auto call = std::make_shared<Call>();
  call->fn = &fn;
  std::unique_lock lock(batch_mu_);
  batch_queue_.push_back(call);
  while (!call->done) {
    if (batch_leader_) {
      batch_cv_.wait(lock);
      continue;
    }
    batch_leader_ = true;
    std::vector<std::shared_ptr<Call>> calls(batch_queue_.begin(), batch_queue_.end());
    batch_queue_.clear();
    // Released during the transaction so that others can join the queue; batch_leader_ keeps them
    // from starting a batch of their own.
    lock.unlock();
    RunBatch(calls);
    lock.lock();
    for (const auto& c : calls) c->done = true;
    batch_leader_ = false;
    // Wakes all, since both the callers now finished and the next leader wait on this one
    // condition.
    batch_cv_.notify_all();
  }
  lock.unlock();
  // An abort is thrown again in the thread of the caller whose function met it, not in the
  // leader's.
  if (call->abort) std::rethrow_exception(call->abort);
  return call->result;
}

}  // namespace quorlane::cachefile
