// Inline and local rule sets: creation errors, the metadata scan, matching
// on copies, references, callbacks, and local files reloaded while
// connections are being matched.
#include "core/route/rule/rule_set.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log/factory.h"
#include "tests/core/route/rule/rule_set_test_util.h"

namespace quorlane::rule {
namespace {

using testing::Conn;
using testing::DecodeAs;
using testing::MatchesDomain;
using testing::Record;
using testing::SuffixFile;
namespace code = qlk::tools::code;

Result<adapter::RuleSetPtr> Make(const std::string& json) {
  auto options = DecodeAs<option::RuleSet>(Context(), json);
  if (!options) return options.error();
  return NewRuleSet(Context(), log::NewNOPFactory()->NewLogger("router"), *options);
}

class RuleSetDir {
 public:
  RuleSetDir() {
    char tmpl[] = "/tmp/rule_set_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~RuleSetDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

adapter::InboundContext DomainRecord(const std::string& domain) {
  Conn c;
  c.destination = domain + ":443";
  c.domain = domain;
  return Record(c);
}

TEST(RuleSet, CreationErrors) {
  RuleSetDir dir;
  WriteAll(dir.File("v0.qlk"), SuffixFile({"a.com"}, 0));
  WriteAll(dir.File("bad.json"), std::vector<uint8_t>{'{', '"', 'v', '"'});
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"tag":"a","rules":[]})", "empty inline rule-set"},
      {R"({"tag":"a","rules":[{"invert":true}]})", "parse rule_set.rules.[0]: missing conditions"},
      {R"({"type":"local","tag":"a","path":")" + dir.File("missing.qlk") + R"("})",
       "open " + dir.File("missing.qlk") + ": No such file or directory"},
      {R"({"type":"local","tag":"a","path":")" + dir.File("v0.qlk") + R"("})", "unknown rule-set version: 0"},
  };
  for (const auto& c : cases) {
    auto set = Make(c.json);
    ASSERT_FALSE(set) << c.json;
    EXPECT_EQ(set.error().Text(), c.want) << c.json;
  }
  option::RuleSet weird;
  weird.type = "weird";
  weird.tag = "w";
  auto set = NewRuleSet(Context(), log::NewNOPFactory()->NewLogger("router"), weird);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "unknown rule-set type: weird");
}

TEST(RuleSet, MetadataExtractionAndMatching) {
  auto set = Make(R"({"tag":"s","rules":[
      {"domain_suffix":"example.com"},
      {"type":"logical","mode":"and","rules":[
        {"type":"logical","mode":"or","rules":[{"process_name":"curl"},{"wifi_ssid":"home","port":1}]},
        {"ip_cidr":"10.0.0.0/8","invert":true}]},
      {"source_ip_cidr":"192.168.0.0/16"}]})");
  ASSERT_TRUE(set) << set.error().Text();
  const auto metadata = (*set)->Metadata();
  EXPECT_TRUE(metadata.contains_process_rule);
  EXPECT_TRUE(metadata.contains_wifi_rule);
  EXPECT_TRUE(metadata.contains_ip_cidr_rule);
  // The inverted rule still gives its set; a source list gives none.
  auto sets = (*set)->ExtractIPSet();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_TRUE(sets[0]->Contains(boost::asio::ip::make_address("10.1.2.3")));

  // A walk that has already tested groups still finds the set's rules.
  auto record = DomainRecord("www.example.com");
  EXPECT_TRUE((*set)->Match(record));
  adapter::RuleWalk walk;
  walk.did_match = true;
  EXPECT_FALSE((*set)->MatchStates(record, walk, 0).IsEmpty());
  EXPECT_FALSE(MatchesDomain(**set, "example.org"));
  EXPECT_EQ((*set)->String().substr(0, 26), "domain_suffix=example.com ");
}

TEST(RuleSet, ReferencesAndCallbacks) {
  auto held = Make(R"({"tag":"held","rules":[{"domain":"a.com"}]})");
  auto unused = Make(R"({"tag":"unused","rules":[{"domain":"a.com","process_name":"x"}]})");
  ASSERT_TRUE(held && unused);
  (*held)->IncRef();
  for (auto* set : {&*held, &*unused}) (*set)->Cleanup();
  EXPECT_TRUE(MatchesDomain(**held, "a.com"));
  EXPECT_FALSE(MatchesDomain(**unused, "a.com"));
  EXPECT_TRUE((*unused)->Metadata().contains_process_rule);
  (*held)->DecRef();
  EXPECT_DEATH((*held)->DecRef(), "rule-set: negative refs");

  // A handle of another set does not remove this set's callback.
  const auto foreign = (*held)->RegisterCallback([](adapter::RuleSet&) {});
  (*unused)->UnregisterCallback(foreign);
  (*held)->UnregisterCallback(foreign);
}

TEST(RuleSet, BinaryItemsBecomeTheirItems) {
  // One rule per ready set; each must test only what its set holds.
  using boost::asio::ip::make_address;
  const auto domains = succinct::DomainSet::FromDomains({}, std::vector<std::string>{"site.example"});
  const auto adguard = succinct::DomainSet::FromAdGuard(std::vector<std::string>{"||ads.example^"});
  qlk::tools::BodyWriter body;
  body.Varint(4);
  body.Byte(code::kDefaultRule).Byte(code::kDomain).Raw(domains.Write()).Byte(code::kFinal).Byte(0);
  body.Byte(code::kDefaultRule).Byte(code::kIPCIDR).IPSet({{make_address("1.2.3.0"), make_address("1.2.3.255")}});
  body.Byte(code::kFinal).Byte(0);
  body.Byte(code::kDefaultRule).Byte(code::kSourceIPCIDR).IPSet({{make_address("10.9.0.0"), make_address("10.9.0.9")}});
  body.Byte(code::kFinal).Byte(0);
  body.Byte(code::kDefaultRule).Byte(code::kAdGuardDomain).Raw(adguard.Write()).Byte(code::kFinal).Byte(0);
  RuleSetDir dir;
  WriteAll(dir.File("items.qlk"), qlk::tools::WriteFile(3, body.bytes()));
  auto set = Make(R"({"type":"local","tag":"items","path":")" + dir.File("items.qlk") + R"("})");
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ((*set)->String(),
            "domain/domain_suffix=<binary> ip_cidr=<binary> source_ip_cidr=<binary> !adguard_domain_rules=<binary>");
  EXPECT_TRUE((*set)->Metadata().contains_ip_cidr_rule);
  const struct {
    const char* destination;
    const char* domain;
    const char* source;
    bool want;
  } cases[] = {
      {"8.8.8.8:443", "", "10.0.0.2:1", false},
      {"1.2.3.4:443", "", "10.0.0.2:1", true},
      {"8.8.8.8:443", "", "10.9.0.5:1", true},
      {"x.site.example:443", "x.site.example", "10.0.0.2:1", true},
      {"x.ads.example:443", "x.ads.example", "10.0.0.2:1", true},
      {"other.example:443", "other.example", "10.0.0.2:1", false},
  };
  for (const auto& c : cases) {
    Conn conn;
    conn.destination = c.destination;
    conn.domain = c.domain;
    conn.source = c.source;
    EXPECT_EQ((*set)->Match(Record(conn)), c.want) << c.destination << " from " << c.source;
  }
}

TEST(RuleSet, LocalFileReloadsWhileMatching) {
  RuleSetDir dir;
  const std::string path = dir.File("sites.qlk");
  WriteAll(path, SuffixFile({"old.example"}));
  auto set = Make(R"({"type":"local","tag":"sites","path":")" + path + R"("})");
  ASSERT_TRUE(set) << set.error().Text();
  std::atomic<int> loads{0};
  (*set)->RegisterCallback([&](adapter::RuleSet&) { ++loads; });
  ASSERT_FALSE((*set)->StartContext(Context(), nullptr));
  EXPECT_TRUE(MatchesDomain(**set, "www.old.example"));

  // Matching goes on from other threads while the file is replaced; each
  // match sees the old rules or the new, and the set ends on the new.
  std::atomic<bool> stop{false};
  std::vector<std::thread> matchers;
  for (int i = 0; i < 3; ++i)
    matchers.emplace_back([&] {
      while (!stop) {
        MatchesDomain(**set, "a.old.example");
        MatchesDomain(**set, "a.new.example");
      }
    });
  // A broken write first: logged, the previous rules stay.
  WriteAll(path, std::vector<uint8_t>{'Q', 'L', 'K', 1, 0});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(MatchesDomain(**set, "www.old.example"));
  WriteAll(path, SuffixFile({"new.example"}));
  for (int i = 0; i < 100 && !MatchesDomain(**set, "x.new.example"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& t : matchers) t.join();
  EXPECT_TRUE(MatchesDomain(**set, "x.new.example"));
  EXPECT_FALSE(MatchesDomain(**set, "x.old.example"));
  EXPECT_EQ(loads, 1);  // the burst of one write reloads once
  EXPECT_FALSE((*set)->Close());
  EXPECT_FALSE(MatchesDomain(**set, "x.new.example"));
}

}  // namespace
}  // namespace quorlane::rule
