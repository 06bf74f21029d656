// Runs a number of tests with a bound on how many are in flight at once.
#pragma once

#include <cstddef>
#include <functional>

#include "core/common/network/conn.h"

namespace quorlane::urltest {

// At most this many tests of one run are in flight at once.
inline constexpr size_t kParallelTests = 10;

// Runs `test(i)` for every i below `count`, at most `limit` at once, on the
// executor of the awaiting coroutine, and completes when every one has
// ended. The tests live in the awaiting coroutine's frame: whoever owns it
// owns them.
network::Task<void> RunLimited(size_t count, size_t limit, std::function<network::Task<void>(size_t)> test);

}  // namespace quorlane::urltest
