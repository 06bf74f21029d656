// Feeds arbitrary bytes to the stored-download decoder; whatever decodes
// must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/adapter/saved_binary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorlane::adapter::SavedBinary record;
  if (record.UnmarshalBinary(std::span<const uint8_t>(data, size))) return 0;
  auto bytes = record.MarshalBinary();
  quorlane::adapter::SavedBinary again;
  if (again.UnmarshalBinary(bytes) || !(again == record)) std::abort();
  return 0;
}
