/*
 * Checks the mapping between JSON objects and C++ records, and the merging of JSON values. A
 * record names its keys once in a Fields template, and decoding, encoding and key listing all work
 * from that one list. The sample records cover required keys, optional keys and an embedded group.
 */
#include "core/common/json/codec.h"

#include <gtest/gtest.h>

#include "core/common/json/document.h"
#include "core/common/json/merge.h"

namespace quorlane::json {
namespace {

struct Group {
  std::string detour;
  // Optional, so that an explicit false can be told from an absent key: false is written out, an
  // unset value is not.
  std::optional<bool> udp_fragment;
  template <class V>
  void Fields(V& v) {
    v.Field("detour", detour);
    v.Field("udp_fragment", udp_fragment);
  }
};

struct Sample : Group {
  std::string server;
  uint16_t server_port = 0;
  std::vector<std::string> names;
  std::map<std::string, int> weights;
  template <class V>
  void Fields(V& v) {
    // kAlways writes the key even when its value is empty or zero; `names` and `weights` are left
    // out when empty.
    v.Field("server", server, kAlways);
    v.Field("server_port", server_port, kAlways);
    v.Field("names", names);
    v.Field("weights", weights);
    // Sample's Fields hides the one in Group, so the base has to be passed on explicitly. Its keys
    // land in the same JSON object, after Sample's own.
    v.Embed(static_cast<Group&>(*this));
  }
};

struct Header {
  std::string type;
  std::string tag;
  template <class V>
  void Fields(V& v) {
    v.Field("type", type);
    v.Field("tag", tag);
  }
};

Error DecodeText(std::string_view text, Sample& out, bool strict = true) {
  auto v = ParseJSON(text);
  if (!v.ok()) return v.error();
  return Decode(*v, out, Context::Background(), strict);
}

TEST(Codec, ReadsFieldsOfRecordAndEmbeddedGroup) {
  Sample s;
  ASSERT_FALSE(DecodeText(R"({"server":"a","SERVER_PORT":8,"names":["x"],"detour":"d","udp_fragment":false})", s));
  EXPECT_EQ(s.server, "a");
  EXPECT_EQ(s.server_port, 8);  // matched without regard to case
  EXPECT_EQ(s.names, std::vector<std::string>{"x"});
  EXPECT_EQ(s.detour, "d");
  ASSERT_TRUE(s.udp_fragment.has_value());
  EXPECT_FALSE(*s.udp_fragment);
}

TEST(Codec, RefusalsAndMismatches) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"server":"a","bogus":1,"other":2})", "json: unknown field \"bogus\""},
      {R"({"server_port":70000})", "json: cannot unmarshal number 70000 into field server_port of type uint16"},
      {R"({"server":1})", "json: cannot unmarshal number 1 into field server of type string"},
      {R"({"names":"x"})", "json: cannot unmarshal string into field names of type array"},
      {R"({"server_port":1.5})", "json: cannot unmarshal number 1.5 into field server_port of type uint16"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps values from an earlier document out. The first document
    // has two unknown keys and the error names only "bogus"; 70000 is refused because uint16 ends
    // at 65535.
    Sample s;
    Error e = DecodeText(c.doc, s);
    EXPECT_EQ(e.Text(), c.error) << c.doc;
  }
  Sample lenient;
  EXPECT_FALSE(DecodeText(R"({"bogus":1,"server":"a"})", lenient, false));
  EXPECT_EQ(lenient.server, "a");
}

TEST(Codec, WritesDeclarationOrderAndLeavesOutEmptyOptionalKeys) {
  Sample s;
  s.detour = "d";
  EXPECT_EQ(Encode(s)->dump(), R"({"server":"","server_port":0,"detour":"d"})");
  s.udp_fragment = false;
  s.weights = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(Encode(s)->dump(),
            R"({"server":"","server_port":0,"weights":{"a":1,"b":2},"detour":"d","udp_fragment":false})");
  EXPECT_EQ(RecordKeys<Sample>(),
            (std::vector<std::string>{"server", "server_port", "names", "weights", "detour", "udp_fragment"}));
}

TEST(DecodeExcluding, HeaderKeysAreRemovedExactly) {
  DecodeState state;
  Header header;
  Sample target;
  auto ok = ParseJSON(R"({"type":"x","tag":"t","server":"s"})");
  // Sample knows neither "type" nor "tag", so this succeeds only because the header's keys are
  // taken out before the target is decoded.
  EXPECT_FALSE(DecodeExcluding(*ok, header, &target, state));
  EXPECT_EQ(target.server, "s");
  auto spelled = ParseJSON(R"({"type":"x","Tag":"t"})");
  EXPECT_EQ(DecodeExcluding(*spelled, header, &target, state).Text(), "json: unknown field \"Tag\"");
  // With no target to take the remaining keys, a leftover key is itself the error, with a
  // different text.
  EXPECT_EQ(DecodeExcluding(*spelled, header, static_cast<Sample*>(nullptr), state).Text(), "unexpected key: Tag");
  EXPECT_EQ(DecodeExcluding(Value::array(), header, &target, state).Text(),
            "expected json object start, but starts with [");
}

TEST(MergeObjects, KeepsFirstPositionAndDropsHollowValues) {
  auto merged = MergeValues(
      {Value::parse(R"({"type":"a","tag":"t"})"), Value::parse(R"({"x":{},"tag":"u","y":[[],{}],"z":[1]})")});
  ASSERT_TRUE(merged.ok());
  // "tag" keeps its second place but takes the later value "u". "x" and "y" hold nothing but empty
  // containers and vanish, and "z" is appended.
  EXPECT_EQ(merged->dump(), R"({"type":"a","tag":"u","z":[1]})");
  // A single record is written as it is.
  EXPECT_EQ(MergeValues({Value::parse(R"({"x":{}})")})->dump(), R"({"x":{}})");
}

}  // namespace
}  // namespace quorlane::json
