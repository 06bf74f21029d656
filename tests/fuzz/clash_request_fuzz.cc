// The controller's readers of request values: path segments, connection
// IDs, bounded integers and configuration patches.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/experimental/clashapi/request_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace quorlane::clashapi;
  (void)DecodeSegment(text);
  (void)ParseUUID(text);
  (void)ParseInteger<int16_t>(text);
  (void)ParseInteger<int64_t>(text);
  auto body = nlohmann::json::parse(text, nullptr, false);
  (void)ValidConfigPatch(body);
  return 0;
}
