#include "core/common/json/text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlane::json {
namespace {

// Both forms of the string escaper: the compact one writes what the JSON
// library writes, the HTML-safe one also hides what a page or script would
// read as markup or a line end.
TEST(JsonTextTest, EscapesBothForms) {
  struct Case {
    const char* name;
    std::string text, compact, html_safe;
  } cases[] = {
      {"plain", "abc", "abc", "abc"},
      {"quote and backslash", "a\"b\\", "a\\\"b\\\\", "a\\\"b\\\\"},
      {"controls", std::string("\n\t\x01\x7f", 4), "\\n\\t\\u0001\x7f", "\\n\\t\\u0001\x7f"},
      {"markup", "<a&b>", "<a&b>", "\\u003ca\\u0026b\\u003e"},
      {"separators", "x\xe2\x80\xa8y\xe2\x80\xa9", "x\xe2\x80\xa8y\xe2\x80\xa9", "x\\u2028y\\u2029"},
      {"other UTF-8 kept", "\xc3\xa9\xe2\x80\xa7\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x80\xa7\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x80\xa7\xf0\x9f\x98\x80"},
      {"broken UTF-8", "a\xff\xe2\x80", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "a\\ufffd\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string compact = "[", html_safe = "[";
    AppendEscaped(compact, c.text);
    AppendHtmlSafeEscaped(html_safe, c.text);
    EXPECT_EQ(compact, "[" + c.compact);
    EXPECT_EQ(html_safe, "[" + c.html_safe);
  }
}

}  // namespace
}  // namespace quorlane::json
