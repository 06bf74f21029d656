/*
 * Checks the command-line flag parser against one fixed set of four flags. ParseWith builds a
 * fresh set for each argument list, so no value carries over between cases, and returns the
 * outcome as a Parsed. The tests then compare the values, the error text and the printed output
 * exactly, which makes wording and spacing part of what is fixed here.
 */
#include "helper/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane {
namespace {

// Holds copies, so a test can look at them after the FlagSet and its stream are gone.
struct Parsed {
  std::string out;
  std::string error;
  std::string name, path;
  bool debug = false;
  int64_t uid = 0;
  std::vector<std::string> rest;
};

// The output stream is set before Parse so that errors and the listing land in `out`. The flag
// pointers are read only after Parse, which until then point at the defaults.
Parsed ParseWith(const std::vector<std::string>& args) {
  FlagSet fs("run");
  std::ostringstream out;
  fs.SetOutput(&out);
  std::string* name = fs.String("name", "proxy", "tag to use");
  std::string* path = fs.String("path", "", "a path");
  bool* debug = fs.Bool("debug", false, "enable debug logging");
  int64_t* uid = fs.Int64("uid", -1, "an owner");
  Parsed p;
  p.error = fs.Parse(args).Text();
  p.out = out.str();
  p.name = *name;
  p.path = *path;
  p.debug = *debug;
  p.uid = *uid;
  p.rest = fs.Args();
  return p;
}

// Flags are listed by name, not in the order ParseWith registers them. Defaults of false and ""
// are not mentioned, and a string default is quoted.
const char kListing[] =
    "Usage of run:\n"
    "  -debug\n"
    "    \tenable debug logging\n"
    "  -name string\n"
    "    \ttag to use (default \"proxy\")\n"
    "  -path string\n"
    "    \ta path\n"
    "  -uid int\n"
    "    \tan owner (default -1)\n";

// The first argument that is not a flag ends parsing and stays in `rest`, as does a lone "-"; "--"
// ends it too but is dropped. A bool takes a value only after "=", so in "-debug false" the word
// is left over, while "-path" swallows a following "-debug". A repeated flag keeps its last value,
// and 017 is octal: 8 + 7 = 15.
TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string name, path;
    bool debug;
    int64_t uid;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "proxy", "", false, -1, {}},
      {{"-name", "x", "--path=/a=b"}, "x", "/a=b", false, -1, {}},
      {{"--name=", "-debug"}, "", "", true, -1, {}},
      {{"-debug=false", "-debug=T"}, "proxy", "", true, -1, {}},
      {{"-debug", "false"}, "proxy", "", true, -1, {"false"}},
      {{"-uid", "0x10", "-uid=-7"}, "proxy", "", false, -7, {}},
      {{"-uid=017"}, "proxy", "", false, 15, {}},
      {{"-uid=1_000"}, "proxy", "", false, 1000, {}},
      {{"-path", "-debug"}, "proxy", "-debug", false, -1, {}},
      {{"a", "-debug"}, "proxy", "", false, -1, {"a", "-debug"}},
      {{"-", "-debug"}, "proxy", "", false, -1, {"-", "-debug"}},
      {{"--", "-debug"}, "proxy", "", false, -1, {"-debug"}},
  };
  for (const auto& c : cases) {
    Parsed p = ParseWith(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.error, "") << label;
    EXPECT_EQ(p.out, "") << label;
    EXPECT_EQ(p.name, c.name) << label;
    EXPECT_EQ(p.path, c.path) << label;
    EXPECT_EQ(p.debug, c.debug) << label;
    EXPECT_EQ(p.uid, c.uid) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

// The message names the flag with one dash and without its value, however it was typed.
// 9223372036854775808 is one above INT64_MAX, so it is out of range and not a parse error.
TEST(FlagSetTest, ErrorsPrintTheErrorAndTheListing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-uid", "abc"}, "invalid value \"abc\" for flag -uid: parse error"},
      {{"-uid", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -uid: value out of range"},
      {{"-uid=1__0"}, "invalid value \"1__0\" for flag -uid: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseWith(c.args);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.out, c.error + "\n" + kListing);
  }
}

// None of these names is registered, yet each asks for help. Parse still returns an error, but the
// output lacks the error line that other failures print first.
TEST(FlagSetTest, HelpPrintsOnlyTheListing) {
  for (std::string h : {"-h", "-help", "--help", "--h"}) {
    Parsed p = ParseWith({h});
    EXPECT_EQ(p.error, "flag: help requested") << h;
    EXPECT_EQ(p.out, kListing) << h;
  }
}

// INT64_MIN has a magnitude one larger than INT64_MAX, so it cannot be read as a positive int64
// and then negated. An underscore may follow a base prefix: 0x_1F is 16 + 15 = 31. A leading 0
// selects octal, where 8 is no digit, so 08 fails.
TEST(FlagSetTest, LimitsOfIntegers) {
  EXPECT_EQ(ParseWith({"-uid=-9223372036854775808"}).uid, INT64_MIN);
  EXPECT_EQ(ParseWith({"-uid=9223372036854775807"}).uid, INT64_MAX);
  EXPECT_EQ(ParseWith({"-uid=0b101"}).uid, 5);
  EXPECT_EQ(ParseWith({"-uid=0x_1F"}).uid, 31);
  EXPECT_EQ(ParseWith({"-uid=08"}).error, "invalid value \"08\" for flag -uid: parse error");
  EXPECT_EQ(ParseWith({"-uid="}).error, "invalid value \"\" for flag -uid: parse error");
}

}  // namespace
}  // namespace corvane
