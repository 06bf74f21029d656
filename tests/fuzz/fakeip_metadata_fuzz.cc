// Feeds arbitrary bytes to the fake-IP state decoder; whatever decodes
// must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/adapter/fakeip_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorlane::adapter::FakeIPMetadata record;
  if (record.UnmarshalBinary(std::span<const uint8_t>(data, size))) return 0;
  auto bytes = record.MarshalBinary();
  if (!bytes.ok()) std::abort();
  quorlane::adapter::FakeIPMetadata again;
  if (again.UnmarshalBinary(*bytes) || !(again == record)) std::abort();
  return 0;
}
