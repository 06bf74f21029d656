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

TEST(ParseDocument, OnlyWhiteSpaceAndCommentsMayFollowTheValue) {
  EXPECT_TRUE(ParseDocument("{\"a\": 1} \n\t// done\n/* really */ \r\n").ok());
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {"{\"a\": 1} trailing ] garbage",
       "parse error: syntax error while parsing value - invalid literal; last read: '1} tra'; expected end of input: "
       "row 1, column 11"},
      {"{\"a\": 1}\n{\"a\": 2}",
       "parse error: syntax error while parsing value - unexpected '{'; expected end of input: row 2, column 0"},
      // The column counts in the document at the parser's offset in the
      // text without comments.
      {"[1] /* c */ [2]",
       "parse error: syntax error while parsing value - unexpected '['; expected end of input: row 1, column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDocument(c.doc).error().Text(), c.error) << c.doc;
}

// The parser reads a NUL byte as the end of its input: a NUL behind the
// value is refused like any other byte there, wherever it stands.
TEST(ParseDocument, ANulAfterTheValueIsRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string doc;
    const char* position;  // empty: accepted
  } cases[] = {
      {"{\"log\":{}}\0garbage"s, "row 1, column 10"},
      {"{\"log\":{}}\0"s, "row 1, column 10"},
      {"{}\n \0\n"s, "row 2, column 1"},
      // A NUL inside a comment goes with the comment.
      {"{} // \0 comment\n"s, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseDocument(c.doc);
    if (!*c.position) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(
        r.error().Text(),
        std::string("parse error: syntax error while parsing value - unexpected NUL byte; expected end of input: ") +
            c.position);
    EXPECT_FALSE(r.error().Cause().ok()) << "parser error kept as cause";
  }
  EXPECT_FALSE(ParseJSON("{}\0{}"s).ok());
  EXPECT_TRUE(ParseJSON("{}"s).ok());
}

TEST(ParseDocument, ParserTokensInErrorsAreCutShort) {
  // An unterminated string as long as the document: the error quotes only
  // its head.
  std::string doc = "{\"a\": \"" + std::string(10 << 20, 'x');
  std::string text = ParseDocument(doc).error().Text();
  EXPECT_LT(text.size(), 400u) << text.substr(0, 400);
  EXPECT_NE(text.find("xxx...'"), std::string::npos) << text.substr(0, 400);
}

}  // namespace
}  // namespace quorlane::json
