// The one UTF-8 check and the quoter built on it: which byte sequences
// count as characters, and how the rest appear in a quoted text.
#include "core/common/utf8.h"

#include <gtest/gtest.h>

#include "core/common/quote.h"

namespace quorlane {
namespace {

TEST(Utf8, SequencesAndTheirQuotedForm) {
  struct Case {
    const char* name;
    std::string in;
    size_t length;         // of the sequence at the first byte, 0 for none
    char32_t code_point;   // of that sequence, when there is one
    bool valid;            // the whole text
    std::string quoted;
  };
  const Case cases[] = {
      {"ascii", "a", 1, U'a', true, "\"a\""},
      {"two bytes", "\xc3\xa9", 2, 0xe9, true, "\"\xc3\xa9\""},
      {"lowest two-byte", "\xc2\xa0", 2, 0xa0, true, "\"\xc2\xa0\""},
      {"three bytes", "\xe2\x82\xac", 3, 0x20ac, true, "\"\xe2\x82\xac\""},
      {"four bytes", "\xf0\x9f\x98\x80", 4, 0x1f600, true, "\"\xf0\x9f\x98\x80\""},
      {"last code point", "\xf4\x8f\xbf\xbf", 4, 0x10ffff, true, "\"\xf4\x8f\xbf\xbf\""},
      {"below the surrogates", "\xed\x9f\xbf", 3, 0xd7ff, true, "\"\xed\x9f\xbf\""},
      {"above the surrogates", "\xee\x80\x80", 3, 0xe000, true, "\"\xee\x80\x80\""},
      {"overlong slash", "\xc0\xaf", 0, 0, false, "\"\\xc0\\xaf\""},
      {"overlong two-byte", "\xc1\xbf", 0, 0, false, "\"\\xc1\\xbf\""},
      {"overlong three-byte", "\xe0\x80\xaf", 0, 0, false, "\"\\xe0\\x80\\xaf\""},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0, 0, false, "\"\\xf0\\x8f\\xbf\\xbf\""},
      {"high surrogate", "\xed\xa0\x80", 0, 0, false, "\"\\xed\\xa0\\x80\""},
      {"low surrogate", "\xed\xbf\xbf", 0, 0, false, "\"\\xed\\xbf\\xbf\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0, false, "\"\\xf4\\x90\\x80\\x80\""},
      {"lead past F4", "\xf5\x80\x80\x80", 0, 0, false, "\"\\xf5\\x80\\x80\\x80\""},
      {"byte FF", "\xff", 0, 0, false, "\"\\xff\""},
      {"lone continuation", "\x80z", 0, 0, false, "\"\\x80z\""},
      {"truncated at the end", "\xe2\x82", 0, 0, false, "\"\\xe2\\x82\""},
      {"truncated before ASCII", "\xf0\x9f\x98z", 0, 0, false, "\"\\xf0\\x9f\\x98z\""},
      {"continuation missing", "\xc3(", 0, 0, false, "\"\\xc3(\""},
      // Control characters are well-formed UTF-8; the quoter escapes them.
      {"NUL", std::string("\0", 1), 1, 0, true, "\"\\x00\""},
      {"C0 controls", "\x01\n\x1b", 1, 1, true, "\"\\x01\\n\\x1b\""},
      {"DEL", "\x7f", 1, 0x7f, true, "\"\\x7f\""},
      {"C1 control", "\xc2\x85", 2, 0x85, true, "\"\\xc2\\x85\""},
      {"last C1 control", "\xc2\x9f", 2, 0x9f, true, "\"\\xc2\\x9f\""},
      {"good after bad", "\xff\xc3\xa9", 0, 0, false, "\"\\xff\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char32_t cp = 0xfffffffe;
    EXPECT_EQ(Utf8SequenceLength(c.in, 0, &cp), c.length);
    if (c.length) EXPECT_EQ(cp, c.code_point);
    EXPECT_EQ(IsUtf8(c.in), c.valid);
    EXPECT_EQ(Quote(c.in), c.quoted);
  }
  EXPECT_TRUE(IsUtf8(""));
}

}  // namespace
}  // namespace quorlane
