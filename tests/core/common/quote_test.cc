/*
 * Checks how text is escaped for output on one line, in quotes (Quote) and without them (Escape),
 * and how a value past the limit is cut to a prefix with dots.
 */
#include "core/common/quote.h"

#include <gtest/gtest.h>

namespace quorlane {
namespace {

TEST(Quote, EscapesAndCuts) {
  struct Case {
    std::string in;
    size_t limit;
    std::string quoted, escaped;
  };
  // The length is needed: built from the bare literal, the string would end at the zero byte.
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"plain", kQuoteLimit, "\"plain\"", "plain"},
      {"say \"hi\" \\", kQuoteLimit, "\"say \\\"hi\\\" \\\\\"", "say \"hi\" \\"},
      {nul, kQuoteLimit, "\"a\\x00b\"", "a\\x00b"},
      {"line\nforged\r\t\x7f", kQuoteLimit, "\"line\\nforged\\r\\t\\x7f\"", "line\\nforged\\r\\t\\x7f"},
      {"caf\xc3\xa9 \xff \xc2\x85", kQuoteLimit, "\"caf\xc3\xa9 \\xff \\xc2\\x85\"", "caf\xc3\xa9 \\xff \\xc2\\x85"},
      {"abcdef", 3, "\"abc...\"", "abc..."},
      {"abc", 3, "\"abc\"", "abc"},
      // A character that the cut would split is left out whole.
      {"ab\xc3\xa9z", 3, "\"ab...\"", "ab..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in, c.limit), c.quoted) << c.in;
    EXPECT_EQ(Escape(c.in, c.limit), c.escaped) << c.in;
  }
}

TEST(Quote, HugeValueStaysSmall) {
  std::string huge(1 << 20, 'x');
  // Two quotes and three dots make the 5; Escape adds only the dots.
  EXPECT_EQ(Quote(huge).size(), kQuoteLimit + 5);
  EXPECT_EQ(Escape(huge).size(), kQuoteLimit + 3);
}

}  // namespace
}  // namespace quorlane
