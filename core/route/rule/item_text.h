// The text forms of items over lists of values: plain (every value),
// abridged (three, then "...") and expression (three, no ellipsis).
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorlane::rule {

enum class ListStyle { kPlain, kAbridged, kExpression };

template <typename T>
std::string ListText(const std::string& key, const std::vector<T>& values, ListStyle style = ListStyle::kPlain) {
  if (values.size() == 1) return fmt::format("{}{}", key, values[0]);
  if (style == ListStyle::kPlain || values.size() <= 3) return fmt::format("{}[{}]", key, fmt::join(values, " "));
  std::vector<T> head(values.begin(), values.begin() + 3);
  return fmt::format("{}[{}{}]", key, fmt::join(head, " "), style == ListStyle::kAbridged ? "..." : "");
}

}  // namespace quorlane::rule
