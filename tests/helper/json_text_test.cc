/*
 * Checks the JSON text helpers: validation with exact error messages, parsing into raw members or
 * values, encoding, indenting, and replacing member values in place. Two treatments of a value run
 * side by side. Raw objects keep each member as compacted text, so numbers keep their spelling,
 * while ParseValue followed by Encode writes numbers anew.
 */
#include "helper/json_text.h"

#include <gtest/gtest.h>

namespace corvane::jsontext {
namespace {

// Input that stops too early gets one message, whatever was being read; otherwise the message
// names the character and what was being read. In "01" the 0 is already a complete number, so the
// 1 counts as text after the value. Comments, trailing commas and single quotes are refused.
TEST(JsonTextTest, ValidateNamesTheOffendingCharacter) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{\"a\": [1, 2.5e-3, true, null, \"x\\u00e9\\ud83d\\ude00\"]}", ""},
      {"", "unexpected end of JSON input"},
      {"{\"a\": 1", "unexpected end of JSON input"},
      {"{ // comment\n}", "invalid character '/' looking for beginning of object key string"},
      {"{\"a\": 1 /* c */}", "invalid character '/' after object key:value pair"},
      {"{\"a\": 1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\"\\ud800\"", "unpaired surrogate in string escape"},
      {"\"\xff\"", "invalid UTF-8 in string literal"},
      {std::string(10001, '[') + std::string(10001, ']'), "exceeded max depth"},
  };
  // The label is cut because the nesting case is 20002 characters long.
  for (const auto& c : cases) EXPECT_EQ(Validate(c.text).Text(), c.error) << c.text.substr(0, 40);
}

TEST(JsonTextTest, RawObjectKeepsMemberTextCompacted) {
  auto obj = ParseRawObject(
      "{ \"b\" : { \"z\": 1.50, \"a\": \"<&>\" },\n \"a\": [ 1e3 ], \"b\": \"last\", \"k\\u0065y\": null }");
  ASSERT_TRUE(obj.ok()) << obj.error().Text();
  EXPECT_EQ(obj->size(), 3u);
  EXPECT_EQ(obj->at("a"), "[1e3]");
  EXPECT_EQ(obj->at("b"), "\"last\"");  // the last duplicate wins
  EXPECT_EQ(obj->at("key"), "null");
  EXPECT_EQ(Encode(*obj), "{\"a\":[1e3],\"b\":\"last\",\"key\":null}");

  auto nested = ParseRawObject("{\"x\": {\"z\": 1.50, \"a\": \"<&> \xe2\x80\xa8\"}}");
  ASSERT_TRUE(nested.ok());
  // Compacting also escapes <, & and > as well as U+2028, whose UTF-8 bytes are in the input, even
  // inside a nested string.
  EXPECT_EQ(nested->at("x"), "{\"z\":1.50,\"a\":\"\\u003c\\u0026\\u003e \\u2028\"}");

  // A top-level null is accepted as an object, while empty text is an error.
  EXPECT_TRUE(ParseRawObject("null").ok());
  EXPECT_EQ(ParseRawObject("[1]").error().Text(), "json: cannot unmarshal array into an object");
  EXPECT_EQ(ParseRawObject("").error().Text(), "unexpected end of JSON input");
}

// Keys sort by byte value: "B" (0x42), "a" (0x61), "b", then the name starting with 0xC3.
// 18446744073709551615 is 2^64 - 1, which a double would round, so its exact digits show that
// large integers do not pass through one.
TEST(JsonTextTest, EncodeSortsKeysAndWritesNumbersPlainly) {
  auto v = ParseValue(
      "{\"b\": [1e3, 1.0, 1.5, -0.0, 1e-7, 1e21, 123456789012, 18446744073709551615, -5],"
      " \"a\": \"q\\\"\\\\\\n\\u0001<>&\", \"B\": true, \"\xc3\xa9\": null}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Encode(*v),
            "{\"B\":true,\"a\":\"q\\\"\\\\\\n\\u0001\\u003c\\u003e\\u0026\","
            "\"b\":[1000,1,1.5,-0,1e-7,1e+21,123456789012,18446744073709551615,-5],\"\xc3\xa9\":null}");
}

// A null element keeps its place, so the size is 2. A null in place of the whole list gives an
// empty list, but empty text is an error.
TEST(JsonTextTest, ObjectListsAcceptNullElementsOnly) {
  auto list = ParseObjectList("[{\"a\":1}, null]");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(ParseObjectList("null")->empty());
  EXPECT_EQ(ParseObjectList("[1]").error().Text(), "json: cannot unmarshal number into an object");
  EXPECT_EQ(ParseObjectList("{}").error().Text(), "json: cannot unmarshal object into a list of objects");
  EXPECT_EQ(ParseObjectList("").error().Text(), "unexpected end of JSON input");
}

// The string holds commas, brackets and escaped quotes that must not cause line breaks, so Indent
// has to track where strings begin and end, including \" inside them.
TEST(JsonTextTest, IndentUsesTwoBlanksAndKeepsEmptyContainers) {
  EXPECT_EQ(Indent("{\"a\":[1,{}],\"b\":{\"c\":\"x,{\\\"y\\\":[]}\"},\"d\":[]}"),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {}\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": \"x,{\\\"y\\\":[]}\"\n"
            "  },\n"
            "  \"d\": []\n"
            "}");
}

TEST(JsonTextTest, ReplaceMemberValuesAtAnyDepth) {
  auto out = ReplaceMemberValues(
      "{\"password\":\"a\",\"x\":[{\"password\":{\"deep\":1}},\"password\"],"
      "\"users\":[{\"name\":\"n\",\"pass\\u0077ord\":\"b\"}],\"y\":{\"z\":\"password\"}}",
      "password", "\"***\"");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "{\"password\":\"***\",\"x\":[{\"password\":\"***\"},\"password\"],"
            "\"users\":[{\"name\":\"n\",\"pass\\u0077ord\":\"***\"}],\"y\":{\"z\":\"password\"}}");
  auto spaced = ReplaceMemberValues(" { \"password\" : 1 , \"b\" : [ ] } ", "password", "\"***\"");
  ASSERT_TRUE(spaced.ok());
  // Blanks around the tokens survive, unlike in the raw objects above, which are compacted.
  EXPECT_EQ(*spaced, " { \"password\" : \"***\" , \"b\" : [ ] } ");
  // Broken input gives an error instead of partly replaced text.
  EXPECT_FALSE(ReplaceMemberValues("{", "password", "1").ok());
}

}  // namespace
}  // namespace corvane::jsontext
