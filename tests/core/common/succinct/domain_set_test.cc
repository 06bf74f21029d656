// The succinct domain set: the domain and AdGuard lookups, and the stored
// layout read back, including cut-short input.
#include "core/common/succinct/domain_set.h"

#include <gtest/gtest.h>

namespace quorlane::succinct {
namespace {

struct Case {
  const char* name;
  bool want;
};

TEST(DomainSet, DomainForm) {
  const std::vector<std::string> names{"exact.com", "both.org"};
  const std::vector<std::string> suffixes{"a.b", ".dot.net", "both.org", "例子.测试"};
  const DomainSet set = DomainSet::FromDomains(names, suffixes);
  const Case cases[] = {
      {"exact.com", true},   {"x.exact.com", false}, {"a.b", true},         {"x.a.b", true},
      {"y.x.a.b", true},     {"xa.b", false},        {"dot.net", false},    {"x.dot.net", true},
      {"both.org", true},    {"x.both.org", true},   {"b", false},          {"", false},
      {"x.例子.测试", true}, {"例子.测试", true},    {"z例子.测试", false}, {"com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.MatchDomain(c.name), c.want) << c.name;

  std::vector<uint8_t> stored = set.Write();
  std::span<const uint8_t> in(stored);
  auto read = DomainSet::Read(in);
  ASSERT_TRUE(read);
  EXPECT_TRUE(in.empty());
  for (const auto& c : cases) EXPECT_EQ(read->MatchDomain(c.name), c.want) << "read back: " << c.name;
  for (size_t cut = 0; cut < stored.size(); ++cut) {
    std::span<const uint8_t> part(stored.data(), cut);
    EXPECT_FALSE(DomainSet::Read(part)) << cut;
  }
}

TEST(DomainSet, BuilderWritesTheHandComputedTrie) {
  // Keys "ab", "ac", "b": root edges a, b; node 1 edges b, c; nodes 2, 3
  // and 4 end keys. Label bitmap 0 0 1 | 0 0 1 | 1 | 1 | 1, labels "abbc".
  const DomainSet set = DomainSet::FromKeys({"b", "ac", "ab", "ac"});
  const std::vector<uint8_t> want{0x00,                                       // set version
                                  0x01, 0,   0,   0,   0,  0, 0, 0,    0x1C,  // leaves: nodes 2, 3, 4
                                  0x01, 0,   0,   0,   0,  0, 0, 0x01, 0xE4,  // ones at 2, 5, 6, 7, 8
                                  0x04, 'a', 'b', 'b', 'c'};
  EXPECT_EQ(set.Write(), want);
  // Names are looked up reversed: "ba" is the key "ab".
  for (const char* name : {"ba", "ca", "b"}) EXPECT_TRUE(set.MatchDomain(name)) << name;
  for (const char* name : {"a", "bb", "aba", "c"}) EXPECT_FALSE(set.MatchDomain(name)) << name;
}

TEST(DomainSet, ManyKeysUseTheSelectIndex) {
  std::vector<std::string> suffixes;
  for (int i = 0; i < 5000; ++i) suffixes.push_back("host" + std::to_string(i) + ".example");
  const DomainSet set = DomainSet::FromDomains({}, suffixes);
  for (int i = 0; i < 5000; i += 97) {
    EXPECT_TRUE(set.MatchDomain("www.host" + std::to_string(i) + ".example")) << i;
    EXPECT_FALSE(set.MatchDomain("host" + std::to_string(i) + "x.example")) << i;
  }
}

TEST(DomainSet, AdGuardForm) {
  const std::vector<std::string> lines{"||ads.com^", "tracker.net^", "|only.org^", "||wild*.io^", "plain.dev"};
  const DomainSet set = DomainSet::FromAdGuard(lines);
  const Case cases[] = {
      {"ads.com", true},       {"x.ads.com", true},    {"xads.com", false},   {"tracker.net", true},
      {"x.tracker.net", true}, {"xtracker.net", true}, {"only.org", true},    {"x.only.org", false},
      {"wild.io", true},       {"wildcard.io", true},  {"x.wildly.io", true}, {"other.io", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.MatchAdGuard(c.name), c.want) << c.name;
}

TEST(DomainSet, AdGuardStarsStayLinear) {
  // Many stars against a long name: the memo keeps this from exploding.
  const DomainSet set = DomainSet::FromAdGuard(std::vector<std::string>{"||*a*a*a*a*a*a*a*a*a*a*b^"});
  EXPECT_FALSE(set.MatchAdGuard(std::string(200, 'a') + ".com"));
}

TEST(DomainSet, InconsistentStoredSetStaysInBounds) {
  // Label bitmap claims children that the labels do not have.
  const std::vector<uint8_t> stored{0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::span<const uint8_t> in(stored);
  auto set = DomainSet::Read(in);
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->MatchDomain("a.com"));
  EXPECT_FALSE(set->MatchAdGuard("a.com"));
}

}  // namespace
}  // namespace quorlane::succinct
