// Process figures for the status stream: memory held for heaps and stacks,
// and the number of live threads.
#pragma once

#include <cstdint>

namespace quorlane::daemon {

uint64_t ProcessMemory();
int32_t ProcessTasks();

}  // namespace quorlane::daemon
