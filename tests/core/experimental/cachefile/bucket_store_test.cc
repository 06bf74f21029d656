/*
 * Exercises a store of nested key-value buckets kept in a SQLite file, using real files in
 * temporary directories. Store::Open yields a store whose Update, View and Batch run a body with a
 * transaction, and the buckets are reached from that transaction's root. The tests check that a
 * body's error undoes its writes, that names and values may hold any bytes, and that Open tells
 * foreign, damaged, wrongly versioned and locked files apart. Most checks sit inside the bodies,
 * and data meant to outlast a transaction is read again in a later one.
 */
#include "core/experimental/cachefile/bucket_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "tests/core/experimental/cachefile/cachefile_test_util.h"

namespace quorlane::cachefile {
namespace {

using testing::TempDir;

// Returns null after recording a failure, so that the caller can stop with ASSERT_TRUE before
// using the store.
std::shared_ptr<Store> MustOpen(const std::string& path) {
  auto store = Store::Open(path, {});
  EXPECT_TRUE(store.ok()) << store.error().Text();
  return store.ok() ? *store : nullptr;
}

TEST(BucketStore, NestedBucketsPersistAcrossReopen) {
  TempDir dir;
  const std::string path = dir.File("db");
  // The length is given because a plain C string would end at the leading zero byte and leave the
  // name empty.
  const std::string zero_name("\0id", 3);
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->Update([&](Tx& tx) -> Error {
      auto outer = tx.Root().CreateBucketIfNotExists(zero_name);
      if (!outer.ok()) return outer.error();
      auto inner = outer->CreateBucketIfNotExists("inner");
      if (!inner.ok()) return inner.error();
      // Key and value both hold a zero byte, with explicit lengths. Storage that treated them as C
      // strings would bring back "k" and "v".
      QL_RETURN_IF_ERROR(inner->Put(std::string("k\0", 2), std::string("v\0x", 3)));
      QL_RETURN_IF_ERROR(inner->Put("empty", ""));
      auto again = outer->CreateBucketIfNotExists("inner");  // finds the existing one
      if (!again.ok()) return again.error();
      return again->Put("second", "2");
    }));
    EXPECT_FALSE(store->Close());
    // A closed store answers with an error, to a second Close as well as to a transaction.
    EXPECT_TRUE(store->Close().Is(ErrDatabaseNotOpen()));
    EXPECT_TRUE(store->View([](Tx&) { return Error(); }).Is(ErrDatabaseNotOpen()));
  }
  // A new store on the same path, so what is read below comes from the file and not from the first
  // store's memory.
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->View([&](Tx& tx) -> Error {
    EXPECT_EQ(tx.Root().Buckets(), std::vector<std::string>{zero_name});
    auto inner = tx.Root().Sub(zero_name)->Sub("inner");
    EXPECT_TRUE(inner.has_value());
    EXPECT_EQ(inner->Get(std::string("k\0", 2)), std::string("v\0x", 3));
    EXPECT_EQ(inner->Get("empty"), std::string());  // present and empty, not absent
    EXPECT_EQ(inner->Get("second"), "2");
    EXPECT_EQ(inner->Get("missing"), std::nullopt);
    EXPECT_FALSE(tx.Root().Sub("inner"));  // names are per parent
    return {};
  }));
}

TEST(BucketStore, DeleteBucketRemovesEverythingBelow) {
  TempDir dir;
  auto store = MustOpen(dir.File("db"));
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Update([](Tx& tx) -> Error {
    auto a = *tx.Root().CreateBucketIfNotExists("a");
    auto b = *a.CreateBucketIfNotExists("b");
    QL_RETURN_IF_ERROR(b.Put("k", "v"));
    QL_RETURN_IF_ERROR(tx.Root().CreateBucketIfNotExists("z").error());
    // Deletes in the same transaction that created the nested bucket. The sibling z must survive,
    // which the next transaction checks.
    return tx.Root().DeleteBucket("a");
  }));
  ASSERT_FALSE(store->Update([](Tx& tx) -> Error {
    EXPECT_EQ(tx.Root().Buckets(), std::vector<std::string>{"z"});
    EXPECT_TRUE(tx.Root().DeleteBucket("a").Is(ErrBucketNotFound()));
    // A bucket made again under the old name starts empty.
    auto a = *tx.Root().CreateBucketIfNotExists("a");
    auto b = *a.CreateBucketIfNotExists("b");
    EXPECT_EQ(b.Get("k"), std::nullopt);
    return {};
  }));
}

TEST(BucketStore, TransactionsAreAllOrNothingAndReadsCannotWrite) {
  TempDir dir;
  auto store = MustOpen(dir.File("db"));
  ASSERT_TRUE(store);
  Error failure = Error::New("body failed");
  EXPECT_EQ(store->Update([&](Tx& tx) -> Error {
    // The write itself succeeds, so it is the error returned afterwards that has to undo it. The
    // empty bucket list in the View below proves that it did.
    EXPECT_FALSE(tx.Root().CreateBucketIfNotExists("kept?")->Put("k", "v"));
    return failure;
  }),
            failure);
  // An exception leaves Update with its type intact, and the writes made before it are undone like
  // those of a body that returns an error.
  EXPECT_THROW((void)store->Update([](Tx& tx) -> Error {
    EXPECT_FALSE(tx.Root().CreateBucketIfNotExists("thrown?")->Put("k", "v"));
    throw TxAbort("damage");
  }),
               TxAbort);
  ASSERT_FALSE(store->View([](Tx& tx) -> Error {
    EXPECT_TRUE(tx.Root().Buckets().empty());
    // In a View even creating a bucket is refused with an error, rather than being accepted and
    // then dropped.
    EXPECT_TRUE(tx.Root().CreateBucketIfNotExists("x").error().Is(ErrTxNotWritable()));
    EXPECT_TRUE(tx.Root().Put("k", "v").Is(ErrTxNotWritable()));
    return {};
  }));
  // The store is usable after both.
  EXPECT_FALSE(store->Update([](Tx& tx) { return tx.Root().CreateBucketIfNotExists("ok").error(); }));
}

TEST(BucketStore, ConcurrentBatchesAllLandAndFailuresStayWithTheirCaller) {
  TempDir dir;
  auto store = MustOpen(dir.File("db"));
  ASSERT_TRUE(store);
  // Every tenth body fails, at i = 0, 10, 20 and 30. That is 4 of 40 in each thread and 8 * 40 /
  // 10 = 32 in all.
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> failures{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const bool fail = i % 10 == 0;
        Error err = store->Batch([&](Tx& tx) -> Error {
          auto bucket = tx.Root().CreateBucketIfNotExists("b");
          if (!bucket.ok()) return bucket.error();
          // The key is written before the body refuses, so a failed body whose writes were kept
          // would show up in the final View.
          QL_RETURN_IF_ERROR(bucket->Put(std::to_string(t) + "/" + std::to_string(i), "v"));
          return fail ? Error::New("refused") : Error();
        });
        // Counts calls whose outcome is not the one their own body chose, such as a success that
        // was handed another caller's failure.
        if (fail != static_cast<bool>(err)) ++wrong;
        if (err) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failures.load(), kThreads * kEach / 10);
  // With all threads joined, a key must exist exactly when its body did not refuse: "3/10" is
  // absent and "3/11" is present.
  ASSERT_FALSE(store->View([&](Tx& tx) -> Error {
    auto bucket = tx.Root().Sub("b");
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(bucket->Get(std::to_string(t) + "/" + std::to_string(i)).has_value(), i % 10 != 0) << t << "/" << i;
    return {};
  }));
}

// Writes a file through SQLite directly, as another program would.
void WriteForeignDatabase(const std::string& path, const char* sql) {
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(BucketStore, OpenTellsForeignAndDamagedFilesApart) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    const Error* want;
  } cases[] = {
      {"random bytes", [](const std::string& p) { testing::WriteRandomBytes(p, 8192); }, &ErrInvalid()},
      {"another program's database",
       [](const std::string& p) { WriteForeignDatabase(p, "CREATE TABLE t(x); INSERT INTO t VALUES(1);"); },
       &ErrInvalid()},
      {"another format version",
       [](const std::string& p) {
         (void)MustOpen(p)->Close();
         // The file was made by the store itself a line earlier, so the version number is all that
         // sets it apart from a valid one.
         WriteForeignDatabase(p, "PRAGMA user_version=2;");
       },
       &ErrVersionMismatch()},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so no case opens a file left by the one before.
    TempDir dir;
    const std::string path = dir.File("db");
    c.make(path);
    auto store = Store::Open(path, {});
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_TRUE(store.error().Is(*c.want)) << c.name << ": " << store.error().Text();
  }
}

TEST(BucketStore, DamagedPagesAreAChecksumError) {
  TempDir dir;
  const std::string path = dir.File("db");
  {
    auto store = MustOpen(path);
    ASSERT_FALSE(store->Update([](Tx& tx) -> Error {
      auto bucket = *tx.Root().CreateBucketIfNotExists("b");
      // 2000 values of 100 bytes take about 200,000 bytes, so the file reaches well past the range
      // overwritten below.
      for (int i = 0; i < 2000; ++i) QL_RETURN_IF_ERROR(bucket.Put(std::to_string(i), std::string(100, 'x')));
      return {};
    }));
    (void)store->Close();
  }
  // Overwrite pages past the header with garbage; the header stays valid.
  {
    // Opening for both reading and writing keeps the content; writing alone would truncate the
    // file. The stream closes with this block, which flushes the garbage before the store opens
    // the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // The garbage covers bytes 12288 to 45055: it starts at 3 * 4096 and is 8 * 4096 long.
    file.seekp(4096 * 3);
    for (int i = 0; i < 4096 * 8; ++i) file.put(static_cast<char>(i * 7 + 3));
  }
  auto store = Store::Open(path, {});
  ASSERT_FALSE(store.ok());
  EXPECT_TRUE(store.error().Is(ErrChecksum())) << store.error().Text();
}

TEST(BucketStore, LockHeldByAnotherProcessTimesOut) {
  TempDir dir;
  const std::string path = dir.File("db");
  {
    testing::LockHolder holder(path);
    ASSERT_TRUE(holder.locked());
    // The second argument limits the wait for the lock, so the test takes about 100 ms rather than
    // hanging.
    auto store = Store::Open(path, {std::chrono::milliseconds(100)});
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().Text(), "timeout");
  }
  // The holder went out of scope with the block above, so the same call now gets the lock. The
  // failed attempt has left nothing that blocks it.
  EXPECT_TRUE(Store::Open(path, {std::chrono::milliseconds(100)}).ok());
}

TEST(BucketStore, OneOpenStorePerFileInProcessToo) {
  TempDir dir;
  // Has to stay in scope: it is this open store that the second Open runs into.
  auto first = MustOpen(dir.File("db"));
  auto second = Store::Open(dir.File("db"), {std::chrono::milliseconds(50)});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrTimeout()));
}

}  // namespace
}  // namespace quorlane::cachefile
