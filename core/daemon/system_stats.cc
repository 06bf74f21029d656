#include "core/daemon/system_stats.h"

#include <malloc.h>

#include <filesystem>
#include <system_error>

namespace quorlane::daemon {

uint64_t ProcessMemory() {
  // Heap held by the allocator (both arenas and mapped blocks), less what it
  // holds free at the top and could return; thread stacks are mapped
  // separately and not counted by the allocator.
  struct mallinfo2 info = mallinfo2();
  uint64_t held = info.arena + info.hblkhd;
  return held > info.keepcost ? held - info.keepcost : held;
}

int32_t ProcessTasks() {
  std::error_code ec;
  int32_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count < 1 ? 1 : count;
}

}  // namespace quorlane::daemon
