// Inflates a zlib stream into memory, never past a fixed size, growing the
// output only as the stream delivers bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/result.h"

namespace quorlane::qlk {

// A stream cut short yields what it held so far: the reader then reports
// the end of data where it needed more. Corrupt data fails with zlib's own
// text; output past `limit` fails.
Result<std::vector<uint8_t>> InflateBounded(std::span<const uint8_t> in, size_t limit);

}  // namespace quorlane::qlk
