// Rule-set entries of the route section, the format implied by a file
// name, and rule-set source files.
#include "core/option/rule_set.h"

#include <gtest/gtest.h>

#include "tests/core/option/rule/section_test_util.h"

namespace quorlane::option {
namespace {

using testing::ListDocument;
using testing::ReadDocument;
using testing::WrittenItem;

// Reads one entry as the sole item of the route section's rule_set list, so a result is found at
// route->rule_set.at(0).
Result<Options> ReadRuleSet(std::string_view entry) { return ReadDocument(ListDocument("route", "rule_set", entry)); }

struct RuleSetCase {
  const char* name;
  const char* entry;
  // This and format hold what the record stores after reading, including values that were implied
  // and not given; written is the text produced from them.
  const char* type;
  const char* format;
  const char* written;
};

TEST(RuleSetEntry, TypeAndFormat) {
  // A format is written back when the name does not already imply it: "/geo/a.zod" as binary loses
  // the key, while the same path as source keeps it. Inline entries store no format even if one is
  // given, and their type is left out because inline is the default. For a URL the path alone
  // counts, so "rules.json?token=x.zod" is source. An interval of "1d" comes back as "24h0m0s".
  const RuleSetCase cases[] = {
      {"local .zod is binary, written without format", R"({"type":"local","tag":"a","path":"/geo/a.zod"})", "local",
       "binary", R"({"type":"local","tag":"a","path":"/geo/a.zod"})"},
      {"local relative .json is source", R"({"type":"local","tag":"a","path":"geo/a.json"})", "local", "source",
       R"({"type":"local","tag":"a","path":"geo/a.json"})"},
      {"format differing from the extension is kept",
       R"({"type":"local","tag":"a","path":"/geo/a.zod","format":"source"})", "local", "source",
       R"({"type":"local","tag":"a","format":"source","path":"/geo/a.zod"})"},
      {"format needed without extension", R"({"type":"local","tag":"a","path":"/geo/a.bin","format":"binary"})",
       "local", "binary", R"({"type":"local","tag":"a","format":"binary","path":"/geo/a.bin"})"},
      {"remote: the query is not part of the path",
       R"({"type":"remote","tag":"r","url":"https://h.example/rules.json?token=x.zod"})", "remote", "source",
       R"({"type":"remote","tag":"r","url":"https://h.example/rules.json?token=x.zod"})"},
      {"remote with detour and interval",
       R"({"type":"remote","tag":"r","url":"https://h.example/a.zod","download_detour":"p","update_interval":"1d"})",
       "remote", "binary",
       R"({"type":"remote","tag":"r","url":"https://h.example/a.zod","download_detour":"p","update_interval":"24h0m0s"})"},
      {"inline by default, format dropped", R"({"tag":"i","format":"binary","rules":[{"domain":"a.com"}]})", "inline",
       "", R"({"tag":"i","rules":[{"domain":"a.com"}]})"},
      {"inline spelled out",
       R"({"type":"inline","tag":"i","rules":[{"type":"logical","mode":"or","rules":[{"port":53}]}]})", "inline", "",
       R"({"tag":"i","rules":[{"type":"logical","mode":"or","rules":[{"port":53}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ReadRuleSet(c.entry);
    ASSERT_TRUE(read.ok()) << read.error().Text();
    // Points into the document held by read; at(0) throws if the list is empty, where operator[]
    // would be undefined.
    const RuleSet& set = read->route->rule_set.at(0);
    EXPECT_EQ(set.type, c.type);
    EXPECT_EQ(set.format, c.format);
    EXPECT_EQ(WrittenItem(*read, "route", "rule_set"), c.written);
  }
}

struct EntryErrorCase {
  const char* name;
  // Holds an entry of the route section in one test and a whole rule-set source text in another,
  // as RuleSetSource uses the same struct.
  const char* entry;
  const char* error;
};

TEST(RuleSetEntry, RefusesWithExactTexts) {
  // The tag is checked first, so a bad type goes unmentioned while the tag is missing. Names are
  // parsed as URLs: in "C:\geo\a.json" the "C:" is taken for a scheme, and no extension is found.
  // The local entry with a url spells out its format, so that the unknown key is the reported
  // fault and not a missing format.
  const EntryErrorCase cases[] = {
      {"no tag, before the type is looked at", R"({"type":"weird","path":"/a.zod"})", "missing tag"},
      {"unknown type", R"({"type":"weird","tag":"a"})", "unknown rule-set type: weird"},
      {"unknown format", R"({"type":"local","tag":"a","path":"/a.zod","format":"text"})",
       "unknown rule-set format: text"},
      {"extension case matters", R"({"type":"local","tag":"a","path":"/geo/a.ZOD"})", "missing format"},
      {"no extension", R"({"type":"local","tag":"a","path":"/geo/rules"})", "missing format"},
      {"dot in a directory only", R"({"type":"local","tag":"a","path":"/geo.d/rules"})", "missing format"},
      {"drive letter reads as a scheme", R"({"type":"local","tag":"a","path":"C:\\geo\\a.json"})", "missing format"},
      {"remote name in the query only", R"({"type":"remote","tag":"r","url":"https://h.example/get?f=a.json"})",
       "missing format"},
      {"local takes no url", R"({"type":"local","tag":"a","url":"https://h/a.zod","format":"binary"})",
       R"(json: unknown field "url")"},
      {"headless rules refuse action keys", R"({"tag":"i","rules":[{"domain":"a","outbound":"p"}]})",
       R"(json: unknown field "outbound")"},
      {"headless rule of unknown type", R"({"tag":"i","rules":[{"type":"x"}]})", "unknown rule type: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::ErrorText(ReadRuleSet(c.entry)), c.error);
  }
}

TEST(RuleSetEntry, DefaultFormat) {
  // An empty format means the name implies none. The fragment after "#" is cut off and "%2E" is
  // unescaped to a dot before the extension is looked at. Case matters, so "rules.JSON" implies
  // nothing, and in "/a.json/b" the last path element has no extension.
  const struct {
    const char* text;
    const char* format;
  } cases[] = {
      {"/var/lib/corvane/geo/geosite-cn.zod", "binary"},
      {"./rules.json", "source"},
      {"rules.JSON", ""},
      {"https://h.example/a.zod#part", "binary"},
      {"https://h.example/a%2Ezod", "binary"},  // the path is unescaped
      {"/a.json/b", ""},
      {"dir.v1\\file", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultRuleSetFormat(c.text), c.format) << c.text;
}

TEST(RuleSetEntry, WritingAnUnknownTypeFails) {
  // The reader refuses an unknown type, so the entry is put together by hand to reach the writer's
  // check.
  Options options;
  options.route.emplace();
  RuleSet set;
  set.type = "cloud";
  set.tag = "x";
  options.route->rule_set.push_back(set);
  EXPECT_EQ(WrittenItem(options, "route", "rule_set"), "error: unknown rule-set type: cloud");
}

// A fragment without outer braces, meant to be joined after a version key. It mixes a record type
// given by name with one given by number, to show that both are accepted in one list.
constexpr const char* kRules = R"("rules": [
    {"domain_suffix": ["example.com"], "query_type": ["A", 28]},
    {"type": "logical", "mode": "and", "rules": [{"port": 443}, {"network": "udp"}], "invert": true}
  ])";

TEST(RuleSetSource, VersionsOneToFourReadAlike) {
  // Keeps the text written for version 1; later versions are compared with it, so a difference
  // between versions shows up even before the literal check at the end.
  std::string first;
  for (int version = 1; version <= 4; ++version) {
    SCOPED_TRACE(version);
    // The leading line comment is not plain JSON. It is there to show that source files may carry
    // comments and that RawMessage holds the text without them.
    std::string text = "// rules\n{\"version\": " + std::to_string(version) + ", " + kRules + "}";
    auto read = ReadRuleSetSource(text);
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(read->version, version);
    EXPECT_EQ(read->RawMessage.find("// rules"), std::string::npos);  // comments removed
    // Upgrade turns the versioned file into the plain rule list, which is encoded without its
    // version and so can be equal for all four.
    auto rules = read->Upgrade();
    ASSERT_TRUE(rules.ok()) << rules.error().Text();
    ASSERT_EQ(rules->rules.size(), 2u);
    auto written = json::Encode(*rules);
    ASSERT_TRUE(written.ok());
    if (first.empty()) first = written->dump();
    EXPECT_EQ(written->dump(), first);
    auto whole = json::Encode(*read);
    ASSERT_TRUE(whole.ok());
    // The version has to be the first key of the encoded file.
    EXPECT_EQ(whole->begin().key(), "version");
  }
  // The number 28 is the DNS record type AAAA and is written by name. The query_type key moves
  // ahead of domain_suffix because declaration order decides, and the one-element suffix list
  // becomes a bare string.
  EXPECT_EQ(first, R"({"rules":[{"query_type":["A","AAAA"],"domain_suffix":"example.com"},)"
                   R"({"type":"logical","mode":"and","rules":[{"port":443},{"network":"udp"}],"invert":true}]})");
}

TEST(RuleSetSource, RefusesWithExactTexts) {
  // A version of 0 gets the same error as a missing one, so the two can't be told apart. Version 5
  // is the first number past the accepted range of 1 to 4.
  const EntryErrorCase cases[] = {
      {"version 5", R"({"version":5,"rules":[]})", "unknown rule-set version: 5"},
      {"no version", R"({"rules":[]})", "missing rule-set version"},
      {"version 0", R"({"version":0})", "missing rule-set version"},
      {"unknown key", R"({"version":2,"rules":[],"extra":1})", R"(json: unknown field "extra")"},
      {"headless rule with an unknown key", R"({"version":1,"rules":[{"domain":"a","bogus":1}]})",
       R"(json: unknown field "bogus")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ReadRuleSetSource(c.entry);
    // The error is read when there is one. If a row is accepted by mistake, the empty string fails
    // the comparison and nothing is taken from a result without an error.
    EXPECT_EQ(read.ok() ? std::string() : read.error().Text(), c.error);
  }
}

TEST(RuleSetSource, UnknownVersionIsNotWrittenOrUpgraded) {
  PlainRuleSetCompat file;
  // Set directly, since the reader refuses this version. Upgrading and encoding each make the
  // check themselves, so a record built by code can't get past either.
  file.version = 9;
  EXPECT_EQ(file.Upgrade().error().Text(), "unknown rule-set version: 9");
  EXPECT_EQ(json::Encode(file).error().Text(), "unknown rule-set version: 9");
}

TEST(RuleSetSource, RuleWithNoKeyReadsButIsNotValid) {
  // Reading accepts a rule without conditions and leaves the refusal to a later validity check, so
  // code that takes rules from here has to ask IsValid or run the rule check itself.
  auto read = ReadRuleSetSource(R"({"version":3,"rules":[{}]})");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_FALSE(read->options.rules.at(0).IsValid());
}

}  // namespace
}  // namespace quorlane::option
