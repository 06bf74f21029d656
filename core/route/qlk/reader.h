// The binary rule-set file: "QLK", a version byte, then a zlib stream of
// headless rules whose domain lists are succinct tries and whose address
// lists are sorted ranges. The system only reads this format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/result.h"
#include "core/option/rule_set.h"

namespace quorlane::qlk {

inline constexpr uint8_t kMaxVersion = 4;
// The most the rules of one file may inflate to.
inline constexpr size_t kMaxInflatedSize = 64u << 20;

struct File {
  uint8_t version = 0;
  std::vector<option::HeadlessRule> rules;
};

// Counts in the file never size an allocation ahead of the data that backs
// them; data that ends early fails with "EOF" (at a field boundary) or
// "unexpected EOF" (inside one).
Result<File> Read(std::span<const uint8_t> data);

}  // namespace quorlane::qlk
