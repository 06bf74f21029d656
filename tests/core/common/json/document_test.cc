#include "core/common/json/document.h"

#include <gtest/gtest.h>

namespace quorlane::json {
namespace {

TEST(FilterComments, DropsCommentsKeepsStringsAndLineFeeds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"# head\n// second\n{}", "\n\n{}"},
      {"[1, /* a\nb */ 2]", "[1, \n 2]"},
      {R"({"a": "x # y // z /* w */"})", R"({"a": "x # y // z /* w */"})"},
      {R"({"a": "q\"# still string"} # gone)", R"({"a": "q\"# still string"} )"},
      {"['#', 1]", "['#', 1]"},
      {"{} /* open", "{} "},
      {"1 /** ends **/ 2", "1  2"},
      {"a/b /", "a/b /"},
      {"\\#x", "\\#x"},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterComments(c.in), c.out) << c.in;
}

TEST(ParseDocument, SyntaxErrorsCarryRowAndColumnOfTheDocument) {
  struct Case {
    const char* doc;
    const char* position;
  } cases[] = {
      {"{\n  \"a\": 1,\n  \"b\": ]\n}", "row 3, column 7"},
      // A comment earlier on the line shifts the column left of the error.
      {"{\n /* xx */ \"a\" 1}", "row 2, column 6"},
  };
  for (const auto& c : cases) {
    auto r = ParseDocument(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    std::string text = r.error().Text();
    EXPECT_TRUE(text.ends_with(std::string(": ") + c.position)) << text;
    EXPECT_FALSE(r.error().Cause().ok()) << "parser error kept as cause";
  }
}

TEST(ParseDocument, EndOfInputHasNoPosition) {
  EXPECT_EQ(ParseDocument("// nothing but a comment\n").error().Text(), "EOF");
  EXPECT_EQ(ParseDocument("{\"a\": [1,").error().Text(), "unexpected EOF");
}

TEST(ParseDocument, NumbersBeyondEveryRangeAreErrors) {
  EXPECT_FALSE(ParseDocument("33333e333\"").ok());
  EXPECT_FALSE(ParseDocument("{\"a\": -1e999}").ok());
  EXPECT_FALSE(ParseJSON("[1e400]").ok());
}

TEST(ParseDocument, NestingHasALimit) {
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(ParseDocument(deep).error().Text(), "exceeded max depth");
  EXPECT_EQ(ParseJSON(deep).error().Text(), "exceeded max depth");
  std::string fine = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ParseDocument(fine).ok());
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJSON("[\"" + std::string(20000, '[') + "\"]").ok());
}

TEST(ParseDocument, TextAfterTheValueIsNotRead) {
  auto r = ParseDocument("{\"a\": 1} trailing ] garbage");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)["a"], 1);
}

}  // namespace
}  // namespace quorlane::json
