/*
 * Checks what CacheFile keeps in its file, how the data is laid out there, and how it recovers
 * from damage. The fixture supplies the clock, the background tasks and the timer, so queued saves
 * land when a test calls RunTasks and deferred ones when it calls the timer's function. Raw opens
 * the same file through the bucket store to plant or inspect bytes, and since a file takes one
 * open store at a time, the CacheFile has to be closed first. A few tests build a CacheFile with
 * its own runtime instead.
 */
#include "core/experimental/cachefile/cache_file.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "core/common/service/registry.h"
#include "tests/core/experimental/cachefile/cachefile_test_util.h"
#include "tests/support/registry_context.h"

namespace quorlane::cachefile {
namespace {

using boost::asio::ip::make_address;
using std::chrono::seconds;
using testing::TempDir;
using Clock = std::chrono::system_clock;

// Never fires by itself: it keeps the last delay and counts the re-arms, and the test calls fn
// when the time is meant to be up.
class ManualTimer : public Timer {
 public:
  void Reset(std::chrono::nanoseconds after) override {
    delay = after;
    ++resets;
  }
  void Stop() override {}
  std::chrono::nanoseconds delay{0};
  int resets = 0;
  std::function<void()> fn;
};

// A cache file with a settable clock, tasks that run when the test says
// and a timer the test fires.
class CacheFileTest : public ::testing::Test {
 protected:
  // Fills in a path only when the test gave none, so most tests share cache.db in the fixture's
  // directory. The runtime's functions capture the fixture, which therefore has to outlive the
  // file.
  std::shared_ptr<CacheFile> Make(option::CacheFileOptions options = {}) {
    if (options.path.empty()) options.path = dir_.File("cache.db");
    CacheFile::Runtime runtime;
    runtime.now = [this] { return now_; };
    runtime.spawn = [this](std::function<void()> task) { tasks_.push_back(std::move(task)); };
    runtime.new_timer = [this](std::chrono::nanoseconds after, std::function<void()> fn) {
      auto timer = std::make_unique<ManualTimer>();
      timer->delay = after;
      timer->fn = std::move(fn);
      // Only borrowed: the returned unique_ptr gives the timer to the cache file, so this pointer
      // is good just as long as the file keeps the timer.
      timers_.push_back(timer.get());
      return timer;
    };
    // Short waits keep the test with a locked file quick.
    runtime.lock_timeout = std::chrono::milliseconds(20);
    runtime.retry_delay = std::chrono::milliseconds(1);
    return CacheFile::New(Context::Background(), options, runtime);
  }
  // Opens the file by running the initialise stage. After a failure the file is still returned,
  // with the failure recorded.
  std::shared_ptr<CacheFile> Started(option::CacheFileOptions options = {}) {
    auto file = Make(options);
    Error err = file->Start(adapter::StartStage::kInitialize);
    EXPECT_FALSE(err) << err.Text();
    return file;
  }
  void RunTasks() {
    while (!tasks_.empty()) {
      // The task is taken off the queue before it runs, because it may queue another one; the loop
      // goes on until none are left.
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }
  // Reads or writes the closed file through the store directly.
  void Raw(const std::function<Error(Tx&)>& fn) {
    // Fails while a CacheFile still has the file open. The store goes away when Raw returns, so a
    // later Started can open the file again.
    auto store = Store::Open(dir_.File("cache.db"), {});
    ASSERT_TRUE(store.ok()) << store.error().Text();
    // Runs as an Update even for tests that only look, and an error returned by fn becomes a test
    // failure.
    EXPECT_FALSE((*store)->Update(fn));
  }

  TempDir dir_;
  // A fixed start makes stored times predictable down to their bytes, as
  // LayoutWithAndWithoutCacheID expects them.
  Clock::time_point now_ = Clock::time_point(seconds(1'700'000'000));
  std::deque<std::function<void()>> tasks_;
  std::vector<ManualTimer*> timers_;
};

// A zero or negative lifetime falls back to the default. With store_rdrc off the lifetime is zero,
// even when 30 seconds are configured.
TEST_F(CacheFileTest, NewDerivesPathAndRDRCLifetime) {
  struct Case {
    bool store_rdrc;
    std::chrono::nanoseconds configured;
    std::chrono::nanoseconds want;
  } cases[] = {
      {true, std::chrono::nanoseconds(0), kDefaultRDRCTimeout},
      {true, -seconds(5), kDefaultRDRCTimeout},
      {true, seconds(30), seconds(30)},
      {false, seconds(30), std::chrono::nanoseconds(0)},
  };
  for (const auto& c : cases) {
    option::CacheFileOptions options;
    options.store_rdrc = c.store_rdrc;
    options.rdrc_timeout = option::DurationString(c.configured);
    auto file = CacheFile::New(Context::Background(), options);
    EXPECT_EQ(file->RDRCTimeout(), c.want);
    EXPECT_EQ(file->StoreRDRC(), c.store_rdrc);
    // Without a path the file is cache.db in the working directory, given as a full path. New only
    // works this out; the file is opened by Start.
    EXPECT_EQ(file->Path(), (std::filesystem::current_path() / "cache.db").string());
  }
  option::CacheFileOptions absolute;
  absolute.path = "/var/x.db";
  EXPECT_EQ(CacheFile::New(Context::Background(), absolute)->Path(), "/var/x.db");
}

TEST_F(CacheFileTest, OpensOnlyInInitializeAndRegistersItself) {
  auto file = Make();
  for (auto stage : {adapter::StartStage::kStart, adapter::StartStage::kPostStart, adapter::StartStage::kFinishStart})
    EXPECT_FALSE(file->Start(stage));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("cache.db")));
  EXPECT_EQ(file->LoadSelected("g"), "");  // not open: reads as not stored
  // Unlike the read above, a write before opening reports an error, so a caller can tell that
  // nothing was kept.
  EXPECT_TRUE(file->StoreSelected("g", "a").Is(ErrDatabaseNotOpen()));
  EXPECT_FALSE(file->Close());

  testutil::RegistryContext ctx;
  option::CacheFileOptions options;
  options.path = dir_.File("other.db");
  auto made = NewService(ctx, options);
  ASSERT_TRUE(made.ok());
  auto registered = service::FromContext<adapter::CacheFile>(ctx);
  ASSERT_TRUE(registered);
  // The registry holds the object under another interface, so both sides are brought to the same
  // base type before the addresses are compared; pointers to different bases of one object need
  // not be equal.
  EXPECT_EQ(static_cast<adapter::Lifecycle*>(registered.get()), made->get());
}

TEST_F(CacheFileTest, ValuesSurviveReopen) {
  // Runs once without a cache ID and once with one, since the ID changes where the values are
  // stored.
  for (std::string cache_id : {"", "work"}) {
    option::CacheFileOptions options;
    options.cache_id = cache_id;
    adapter::SavedBinary saved{{'a', 'b', 'c'}, std::chrono::sys_seconds(seconds(100)), "x"};
    {
      auto file = Started(options);
      ASSERT_FALSE(file->StoreSelected("proxy", "gw-1"));
      ASSERT_FALSE(file->StoreMode("Global"));
      ASSERT_FALSE(file->StoreGroupExpand("proxy", true));
      ASSERT_FALSE(file->StoreGroupExpand("auto", false));
      ASSERT_FALSE(file->SaveRuleSet("geo", saved));
      ASSERT_FALSE(file->Close());
    }
    auto file = Started(options);
    EXPECT_EQ(file->LoadSelected("proxy"), "gw-1") << cache_id;
    // A selection that was never stored reads as an empty string, while an expand flag or a rule
    // set reads as no value. For the flag that keeps "never stored" apart from a stored false.
    EXPECT_EQ(file->LoadSelected("other"), "");
    EXPECT_EQ(file->LoadMode(), "Global");
    EXPECT_EQ(file->LoadGroupExpand("proxy"), true);
    EXPECT_EQ(file->LoadGroupExpand("auto"), false);
    EXPECT_EQ(file->LoadGroupExpand("none"), std::nullopt);
    EXPECT_EQ(file->LoadRuleSet("geo"), saved);
    EXPECT_EQ(file->LoadRuleSet("none"), std::nullopt);
    (void)file->Close();
    // The next round has to start from a new file, not from this round's values.
    std::filesystem::remove(dir_.File("cache.db"));
  }
}

TEST_F(CacheFileTest, LayoutWithAndWithoutCacheID) {
  // A cache ID's bucket is named by a zero byte followed by the ID, here 5 bytes in all. The
  // length is needed because a plain C string would end at the zero.
  const std::string scope("\0work", 5);
  for (bool with_id : {false, true}) {
    option::CacheFileOptions options;
    if (with_id) options.cache_id = "work";
    auto file = Started(options);
    ASSERT_FALSE(file->StoreSelected("g", "m"));
    ASSERT_FALSE(file->StoreMode("rule"));
    ASSERT_FALSE(file->SaveRDRC("dns-a", "example.com.", 1));
    ASSERT_FALSE(file->FakeIPStore(make_address("198.18.0.1"), "a.example"));
    (void)file->Close();
    Raw([&](Tx& tx) -> Error {
      Bucket root = tx.Root();
      Bucket scoped = with_id ? *root.Sub(scope) : root;
      EXPECT_EQ(scoped.Sub("selected")->Get("g"), "m");
      // The mode stays in a root bucket with or without an ID, and the ID goes into the key
      // instead: the scope name, or "default" when there is none.
      EXPECT_EQ(root.Sub("clash_mode")->Get(with_id ? scope : std::string("default")), "rule");
      // The key is the query type in two big-endian bytes followed by the name: 2 + 12 = 14 bytes
      // for type 1 and "example.com.".
      auto rdrc = scoped.Sub("rdrc2")->Sub("dns-a")->Get(std::string("\0\1example.com.", 14));
      EXPECT_EQ(rdrc, std::string("\0\0\0\0\x65\x53\xf1\x00", 8));  // 1700000000: no lifetime without store_rdrc
      EXPECT_EQ(root.Sub("fakeip_address")->Get(std::string("\xc6\x12\0\1", 4)), "a.example");
      EXPECT_EQ(root.Sub("fakeip_domain4")->Get("a.example"), std::string("\xc6\x12\0\1", 4));
      if (with_id) {
        EXPECT_FALSE(root.Sub("selected"));
      }
      return {};
    });
    std::filesystem::remove(dir_.File("cache.db"));
  }
}

TEST_F(CacheFileTest, GroupExpandNeedsExactlyOneByte) {
  (void)Started()->Close();
  Raw([](Tx& tx) -> Error {
    auto bucket = *tx.Root().CreateBucketIfNotExists("group_expand");
    // Neither value can come from StoreGroupExpand, so they are planted raw. Two bytes read as not
    // stored, while a single byte 2 reads as false and not as true.
    QL_RETURN_IF_ERROR(bucket.Put("two", "\1\1"));
    return bucket.Put("byte2", "\2");
  });
  auto file = Started();
  EXPECT_EQ(file->LoadGroupExpand("two"), std::nullopt);
  EXPECT_EQ(file->LoadGroupExpand("byte2"), false);
}

TEST_F(CacheFileTest, OpenRemovesUnknownBuckets) {
  (void)Started()->Close();
  const std::string scope("\0id", 3);
  Raw([&](Tx& tx) -> Error {
    Bucket root = tx.Root();
    // Of these only "stale" goes. Names that begin with "fakeip_" are kept, even the bare prefix
    // and one that no other test here uses.
    for (const char* name : {"stale", "fakeip_", "fakeip_extra", "selected"})
      QL_RETURN_IF_ERROR(root.CreateBucketIfNotExists(name).error());
    // A name with a leading zero byte is taken as a cache ID's scope, so it is kept and cleaned
    // inside by the same kind of rule.
    auto id = *root.CreateBucketIfNotExists(scope);
    for (const char* name : {"stale", "rule_set"}) QL_RETURN_IF_ERROR(id.CreateBucketIfNotExists(name).error());
    return {};
  });
  (void)Started()->Close();
  Raw([&](Tx& tx) -> Error {
    // Buckets lists names in byte order, so the scope comes first because of its zero byte,
    // although it was created last.
    EXPECT_EQ(tx.Root().Buckets(), (std::vector<std::string>{scope, "fakeip_", "fakeip_extra", "selected"}));
    EXPECT_EQ(tx.Root().Sub(scope)->Buckets(), std::vector<std::string>{"rule_set"});
    return {};
  });
}

TEST_F(CacheFileTest, DamagedFileIsReplaced) {
  // Store::Open refuses such a file; the cache file starts with an empty one in its place, since
  // the next lines read nothing and then store normally.
  testing::WriteRandomBytes(dir_.File("cache.db"), 16384);
  auto file = Started();
  EXPECT_EQ(file->LoadMode(), "");
  EXPECT_FALSE(file->StoreMode("rule"));
  EXPECT_EQ(file->LoadMode(), "rule");
}

TEST_F(CacheFileTest, FileHeldByAnotherProcessFailsWithTimeout) {
  testing::LockHolder holder(dir_.File("cache.db"));
  ASSERT_TRUE(holder.locked());
  // A lock held elsewhere is not treated as damage: the start fails instead of replacing a file
  // that is in use.
  Error err = Make()->Start(adapter::StartStage::kInitialize);
  EXPECT_EQ(err.Text(), "timeout");
}

TEST_F(CacheFileTest, FakeIPMappings) {
  auto file = Started();
  auto a1 = make_address("198.18.0.1"), a2 = make_address("198.18.0.2"), a6 = make_address("fc00::1");
  ASSERT_FALSE(file->FakeIPStore(a1, "one.example"));
  // A domain may have one IPv4 and one IPv6 address at the same time; the second store leaves the
  // first entry alone.
  ASSERT_FALSE(file->FakeIPStore(a6, "one.example"));
  EXPECT_EQ(file->FakeIPLoad(a1), "one.example");
  EXPECT_EQ(file->FakeIPLoadDomain("one.example", false), a1);
  EXPECT_EQ(file->FakeIPLoadDomain("one.example", true), a6);
  // The address goes to another domain: the old domain loses its entry.
  ASSERT_FALSE(file->FakeIPStore(a1, "two.example"));
  EXPECT_EQ(file->FakeIPLoadDomain("one.example", false), std::nullopt);
  EXPECT_EQ(file->FakeIPLoadDomain("two.example", false), a1);
  // The domain moves to another address: the old address keeps its entry.
  ASSERT_FALSE(file->FakeIPStore(a2, "two.example"));
  EXPECT_EQ(file->FakeIPLoadDomain("two.example", false), a2);
  EXPECT_EQ(file->FakeIPLoad(a1), "two.example");
  EXPECT_EQ(file->FakeIPLoad(make_address("198.18.0.9")), std::nullopt);

  ASSERT_FALSE(file->FakeIPReset());
  EXPECT_EQ(file->FakeIPLoad(a1), std::nullopt);
  EXPECT_EQ(file->FakeIPLoadDomain("two.example", false), std::nullopt);
  EXPECT_EQ(file->FakeIPLoadDomain("one.example", true), std::nullopt);
}

TEST_F(CacheFileTest, FakeIPResetOfMissingBucketsSucceeds) {
  // The temporary file object is destroyed at the end of this statement, which must release the
  // file for the Started below to open it.
  EXPECT_FALSE(Started()->FakeIPReset());
  auto file = Started();
  // Leaves the file with some of the mapping buckets but not all, and the reset has to skip the
  // absent one and still clear the rest.
  ASSERT_FALSE(file->FakeIPStore(make_address("fc00::1"), "v6.example"));  // no IPv4 domain bucket
  EXPECT_FALSE(file->FakeIPReset());
  EXPECT_EQ(file->FakeIPLoad(make_address("fc00::1")), std::nullopt);
}

TEST_F(CacheFileTest, QueuedFakeIPMappingIsSeenBeforeItLands) {
  auto file = Started();
  auto a = make_address("198.18.0.7");
  file->FakeIPStoreAsync(a, "queued.example", nullptr);
  // Replaces a mapping that is still queued. Until RunTasks nothing has been written, so the
  // lookups below are answered from the queue, and the replaced domain must already be gone from
  // it.
  file->FakeIPStoreAsync(a, "requeued.example", nullptr);
  EXPECT_EQ(file->FakeIPLoad(a), "requeued.example");
  EXPECT_EQ(file->FakeIPLoadDomain("requeued.example", false), a);
  EXPECT_EQ(file->FakeIPLoadDomain("queued.example", false), std::nullopt);
  RunTasks();
  EXPECT_EQ(file->FakeIPLoad(a), "requeued.example");  // now from the file
  EXPECT_EQ(file->FakeIPLoadDomain("requeued.example", false), a);
}

TEST_F(CacheFileTest, AllocatorStateIsReadOnce) {
  adapter::FakeIPMetadata state{option::Prefix{make_address("10.0.0.0"), 8}, std::nullopt,
                                adapter::ZonedAddress{make_address("10.0.0.5"), ""}, std::nullopt};
  auto file = Started();
  EXPECT_EQ(file->FakeIPMetadata(), std::nullopt);
  ASSERT_FALSE(file->FakeIPSaveMetadata(state));
  // Reading the state also removes it, so the same call on the next line finds nothing.
  EXPECT_EQ(file->FakeIPMetadata(), state);
  EXPECT_EQ(file->FakeIPMetadata(), std::nullopt);
}

TEST_F(CacheFileTest, DeferredAllocatorStateSaveWritesTheLatestOnce) {
  adapter::FakeIPMetadata first{option::Prefix{make_address("10.0.0.0"), 8}, std::nullopt,
                                adapter::ZonedAddress{make_address("10.0.0.5"), ""}, std::nullopt};
  adapter::FakeIPMetadata second = first;
  second.inet4_current = adapter::ZonedAddress{make_address("10.0.0.6"), ""};
  auto file = Started();
  file->FakeIPSaveMetadataAsync(first);
  file->FakeIPSaveMetadataAsync(second);
  // The index below is valid only if a timer was made, and a second one would mean that each save
  // had been scheduled separately.
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0]->delay, kSaveMetadataDelay);
  EXPECT_EQ(timers_[0]->resets, 1);                 // re-armed, not a second timer
  EXPECT_EQ(file->FakeIPMetadata(), std::nullopt);  // nothing written yet
  // Stands for the delay running out. Only the second state may reach the file, because the later
  // save replaced the first.
  timers_[0]->fn();
  EXPECT_EQ(file->FakeIPMetadata(), second);
}

// Linux lists one directory entry for each thread of the process under this path, so the distance
// between the iterators is the thread count.
size_t ThreadCount() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// With its own background worker and timer, Close writes what is still
// queued or deferred and leaves no thread behind; a reopened file has it.
TEST_F(CacheFileTest, CloseWritesPendingSavesAndLeavesNoThread) {
  adapter::FakeIPMetadata state{option::Prefix{make_address("10.0.0.0"), 8}, std::nullopt,
                                adapter::ZonedAddress{make_address("10.0.0.9"), ""}, std::nullopt};
  const auto a = make_address("198.18.0.7");
  option::CacheFileOptions options;
  options.path = dir_.File("cache.db");
  options.store_rdrc = true;
  // Counted before the file exists, so that any thread it starts shows up as a difference after
  // Close.
  const size_t threads_before = ThreadCount();
  // Built without the fixture's runtime, so the worker and the timer are real.
  auto file = CacheFile::New(Context::Background(), options);
  ASSERT_FALSE(file->Start(adapter::StartStage::kInitialize));
  file->FakeIPStoreAsync(a, "late.example", nullptr);
  file->SaveRDRCAsync("dns-a", "late.example.", 1, nullptr);
  file->FakeIPSaveMetadataAsync(state);  // deferred by 10 s
  // Must write the deferred state now rather than wait out the timer or drop it.
  ASSERT_FALSE(file->Close());
  EXPECT_EQ(ThreadCount(), threads_before);
  file.reset();

  auto reopened = Started(options);
  EXPECT_EQ(reopened->FakeIPLoad(a), "late.example");
  EXPECT_EQ(reopened->FakeIPMetadata(), state);
  // The fixture's clock stands at 1,700,000,000 while the expiry was written from the system
  // clock, so with a system clock later than that the entry has not expired.
  EXPECT_TRUE(reopened->LoadRDRC("dns-a", "late.example.", 1));
  EXPECT_FALSE(reopened->Close());
}

// Only damage that aborts the transaction replaces the file. An empty value, or a length that runs
// past the end, reads as no state and leaves the other data alone.
TEST_F(CacheFileTest, DamageInsideATransactionResetsTheFile) {
  struct Case {
    std::string name;
    std::string stored;  // written raw under fakeip_metadata
    bool resets;
  } cases[] = {
      {"empty value reads as nothing", "", false},
      {"value ends where a length should begin", std::string("\0\1\xff", 3), true},
      {"length runs past the end", std::string("\0\5\x0a\0\0", 5), false},
  };
  for (const auto& c : cases) {
    (void)Started()->Close();
    Raw([&](Tx& tx) -> Error {
      // This selection is the marker: it survives if the file was kept and is gone if the file was
      // replaced.
      QL_RETURN_IF_ERROR(tx.Root().CreateBucketIfNotExists("selected")->Put("g", "m"));
      return tx.Root().CreateBucketIfNotExists("fakeip_address")->Put("fakeip_metadata", c.stored);
    });
    auto file = Started();
    // Has to come before the selection is read, because it is this read that meets the planted
    // value and may replace the file.
    EXPECT_EQ(file->FakeIPMetadata(), std::nullopt) << c.name;
    EXPECT_EQ(file->LoadSelected("g"), c.resets ? "" : "m") << c.name;
    EXPECT_FALSE(file->StoreSelected("g", "n")) << c.name;  // the new file works
    EXPECT_EQ(file->LoadSelected("g"), "n") << c.name;
    (void)file->Close();
    std::filesystem::remove(dir_.File("cache.db"));
  }
}

TEST_F(CacheFileTest, RejectedResponsesExpireOnRead) {
  option::CacheFileOptions options;
  options.store_rdrc = true;
  options.rdrc_timeout = std::chrono::nanoseconds(seconds(60));
  auto file = Started(options);
  // The clock now reads 1,700,000,000.7. Adding 60 seconds gives 1,700,000,060.7, stored as
  // 1,700,000,060, which is the expiry used below.
  now_ += std::chrono::milliseconds(700);  // cut to whole seconds when stored
  ASSERT_FALSE(file->SaveRDRC("dns-a", "example.com.", 1));
  const auto expiry = Clock::time_point(seconds(1'700'000'060));
  // Entries are kept per server and query type, so neither another type nor another server finds
  // this one.
  EXPECT_FALSE(file->LoadRDRC("dns-a", "example.com.", 28));
  EXPECT_FALSE(file->LoadRDRC("dns-b", "example.com.", 1));
  // The expiry moment itself still counts as valid; the entry ends one nanosecond later.
  now_ = expiry;
  EXPECT_TRUE(file->LoadRDRC("dns-a", "example.com.", 1));
  now_ = expiry + std::chrono::nanoseconds(1);
  EXPECT_FALSE(file->LoadRDRC("dns-a", "example.com.", 1));
  // By this clock the entry would be valid again, so finding nothing shows that the expired read
  // deleted it and did not merely ignore it.
  now_ = expiry - seconds(10);  // the expired entry was removed
  EXPECT_FALSE(file->LoadRDRC("dns-a", "example.com.", 1));
}

TEST_F(CacheFileTest, QueuedRejectedResponseAnswersAtOnce) {
  option::CacheFileOptions options;
  options.store_rdrc = true;
  auto file = Started(options);
  file->SaveRDRCAsync("dns-a", "q.example.", 1, nullptr);
  // Nothing has been written yet, so this answer comes from the queue; the same check after
  // RunTasks is answered from the file.
  EXPECT_TRUE(file->LoadRDRC("dns-a", "q.example.", 1));
  RunTasks();
  EXPECT_TRUE(file->LoadRDRC("dns-a", "q.example.", 1));
}

TEST_F(CacheFileTest, ShortRejectedResponseValueResetsTheFile) {
  (void)Started()->Close();
  Raw([](Tx& tx) -> Error {
    QL_RETURN_IF_ERROR(tx.Root().CreateBucketIfNotExists("selected")->Put("g", "m"));
    auto rdrc = *tx.Root().CreateBucketIfNotExists("rdrc2");
    // The value has 5 bytes where an expiry time takes 8. The key is well formed, type 1 and the
    // name "q.", so the lookup does reach the value.
    return rdrc.CreateBucketIfNotExists("dns-a")->Put(std::string("\0\1q.", 4), "short");
  });
  auto file = Started();
  // The lookup comes first because it is what finds the damage. It reports no entry, and the lost
  // selection on the next line shows that the file was replaced.
  EXPECT_FALSE(file->LoadRDRC("dns-a", "q.", 1));
  EXPECT_EQ(file->LoadSelected("g"), "");
}

}  // namespace
}  // namespace quorlane::cachefile
