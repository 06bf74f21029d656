/*
 * Copies the text from left to right and replaces references from the process environment;
 * inserted values are not expanded again.
 */
#include "core/common/expand_env.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace quorlane {

std::string ExpandEnv(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    size_t start = i + 1, end;
    std::string name;
    if (text[start] == '{') {
      end = text.find('}', start);
      if (end == std::string_view::npos) {
        // Without a closing brace the rest is kept literally, dollar sign included.
        out += text.substr(i);
        break;
      }
      name = text.substr(start + 1, end - start - 1);
      i = end;
    } else {
      end = start;
      while (end < text.size() && (std::isalnum(uint8_t(text[end])) || text[end] == '_')) ++end;
      name = text.substr(start, end - start);
      // The loop's ++i follows: for "$A/b", end is 2 and i becomes 1.
      i = end - 1;
    }
    if (const char* value = std::getenv(name.c_str())) out += value;
  }
  return out;
}

}  // namespace quorlane
