/*
 * Checks a DNS server that answers names with addresses allocated from a configured range and can
 * map such an address back to its name. Tests build options with Ranges, create and start a
 * transport with Make, then query it through Exchange and read the reverse mapping from its store.
 * They cover the answers per query type, ranges refused at creation, reuse of addresses in a tiny
 * range, and pairs kept in a cache file across restarts.
 */
#include "core/dns/fakeip/transport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/common/service/registry.h"
#include "core/experimental/cachefile/cache_file.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/dns/dns_test_util.h"
#include "tests/support/registry_context.h"

namespace quorlane::dns::fakeip {
namespace {

using boost::asio::ip::make_address;

// A null argument leaves that range unset. The text must be a valid prefix, as the parsed value is
// dereferenced at once, but its family is not checked here, so a test can put an IPv6 prefix in
// the IPv4 slot.
option::FakeIPDNSServerOptions Ranges(const char* v4, const char* v6 = nullptr) {
  option::FakeIPDNSServerOptions o;
  if (v4) o.inet4_range = option::PrefixValue{*option::ParsePrefix(v4)};
  if (v6) o.inet6_range = option::PrefixValue{*option::ParsePrefix(v6)};
  return o;
}

class FakeIPTest : public ::testing::Test {
 protected:
  // Runs only the kStart stage. A cache file the transport is to use must already be registered in
  // ctx and initialized.
  std::shared_ptr<Transport> Make(const Context& ctx, option::FakeIPDNSServerOptions o) {
    auto t = NewTransport(ctx, nullptr, "fake", std::move(o));
    EXPECT_TRUE(t.ok()) << t.error().Text();
    auto fake = std::static_pointer_cast<Transport>(*t);
    EXPECT_FALSE(fake->Start(adapter::StartStage::kStart));
    return fake;
  }
  Result<Message> Ask(Transport& t, const char* name, uint16_t type) {
    return nettest::Await(io_, [&] { return t.Exchange(Context(), NewQuery(name, type)); });
  }
  std::string AddressOf(Transport& t, const char* name) {
    auto out = Ask(t, name, kTypeA);
    EXPECT_TRUE(out.ok());
    auto addrs = MessageToAddresses(*out);
    return addrs.empty() ? "" : addrs[0].to_string();
  }
  nettest::IoThread io_;
};

TEST_F(FakeIPTest, AnswersAndRefusals) {
  auto t = Make(Context(), Ranges("198.18.0.0/15"));
  EXPECT_EQ(AddressOf(*t, "a.example."), "198.18.0.2");
  EXPECT_EQ(AddressOf(*t, "a.example"), "198.18.0.2") << "with and without the final dot";
  EXPECT_EQ(AddressOf(*t, "b.example."), "198.18.0.3");
  auto a = Ask(*t, "a.example.", kTypeA);
  EXPECT_EQ(dnstest::TTLs(*a), std::vector<uint32_t>{600});
  auto aaaa = Ask(*t, "a.example.", kTypeAAAA);
  ASSERT_TRUE(aaaa.ok());
  // With no IPv6 range an AAAA query still succeeds with an empty answer, whereas the MX query
  // below is an error.
  EXPECT_EQ(dnstest::Rcode(*aaaa), 0);
  EXPECT_TRUE(MessageToAddresses(*aaaa).empty());
  auto mx = Ask(*t, "a.example.", kTypeMX);
  EXPECT_EQ(mx.error().Text(), "only IP queries are supported by fakeip");
  auto store = t->FakeStore();
  EXPECT_TRUE(store->Contains(make_address("198.18.0.1")));
  EXPECT_FALSE(store->Contains(make_address("198.20.0.1")));
  EXPECT_FALSE(store->Lookup(make_address("198.18.0.1")));
  // Names are stored without the final dot, though the query had one.
  EXPECT_EQ(store->Lookup(make_address("198.18.0.3")).value_or(""), "b.example");
}

TEST_F(FakeIPTest, CreationChecksTheRanges) {
  struct Case {
    option::FakeIPDNSServerOptions options;
    const char* error;
  } cases[] = {
      {{}, "at least one of inet4_range or inet6_range must be set"},
      {Ranges("fc00::/18"), "inet4_range must be an IPv4 prefix"},
      {Ranges(nullptr, "198.18.0.0/15"), "inet6_range must be an IPv6 prefix"},
  };
  // Calls NewTransport directly because Make expects creation to succeed.
  for (const auto& c : cases) {
    auto t = NewTransport(Context(), nullptr, "fake", c.options);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), c.error);
  }
}

TEST_F(FakeIPTest, ASlash30WrapsAndRebindsTheAddress) {
  // A /30 holds .0 to .3, and only .2 is ever handed out here, so the second name must take it
  // from the first.
  auto t = Make(Context(), Ranges("198.18.0.0/30"));
  EXPECT_EQ(AddressOf(*t, "first.example."), "198.18.0.2");
  EXPECT_EQ(AddressOf(*t, "second.example."), "198.18.0.2");
  auto store = t->FakeStore();
  EXPECT_EQ(store->Lookup(make_address("198.18.0.2")).value_or(""), "second.example");
  EXPECT_EQ(AddressOf(*t, "first.example."), "198.18.0.2") << "the old domain gets an address anew";
  EXPECT_EQ(store->Lookup(make_address("198.18.0.2")).value_or(""), "first.example");
}

TEST_F(FakeIPTest, TheCacheFileKeepsPairsAndPositionAcrossARestart) {
  const auto dir = std::filesystem::temp_directory_path() / ("fakeip-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  option::CacheFileOptions options;
  options.enabled = true;
  options.store_fakeip = true;
  options.path = (dir / "cache.db").string();
  // One run stands for one life of the program: a fresh registry, the same file on disk and a new
  // transport. The file is registered and initialized before the transport starts and closed after
  // it. A failed ASSERT leaves only this lambda, so later runs still execute.
  auto run = [&](const char* range, auto&& body) {
    testutil::RegistryContext ctx;
    auto file = cachefile::CacheFile::New(ctx, options);
    service::Register<adapter::CacheFile>(ctx, file);
    ASSERT_FALSE(file->Start(adapter::StartStage::kInitialize));
    auto t = Make(ctx, Ranges(range));
    body(*t);
    ASSERT_FALSE(t->Close());
    ASSERT_FALSE(file->Close());
  };
  run("198.18.0.0/15", [&](Transport& t) {
    EXPECT_EQ(AddressOf(t, "a.example."), "198.18.0.2");
    EXPECT_EQ(AddressOf(t, "b.example."), "198.18.0.3");
  });
  run("198.18.0.0/15", [&](Transport& t) {
    EXPECT_EQ(t.FakeStore()->Lookup(make_address("198.18.0.3")).value_or(""), "b.example");
    EXPECT_EQ(AddressOf(t, "a.example."), "198.18.0.2");
    EXPECT_EQ(AddressOf(t, "c.example."), "198.18.0.4") << "allocation goes on after the last address";
  });
  run("198.18.0.0/16", [&](Transport& t) {
    EXPECT_FALSE(t.FakeStore()->Lookup(make_address("198.18.0.3"))) << "a changed range forgets every pair";
    EXPECT_EQ(AddressOf(t, "c.example."), "198.18.0.2");
  });
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorlane::dns::fakeip
