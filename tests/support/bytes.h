#pragma once
// Byte strings written as lists of numbers, for protocol test tables.
#include <cstddef>
#include <initializer_list>
#include <vector>

namespace quorlane::testing {

inline std::vector<std::byte> Bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  out.reserve(values.size());
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

}  // namespace quorlane::testing
