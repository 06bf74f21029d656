// The JSON string writer that snapshots use for names from outside: its
// output always parses back, and for valid UTF-8 it is what the JSON
// library writes for the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/common/json/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string out;
  quorlane::json::AppendString(out, text);
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_string()) std::abort();
  std::string library;
  try {
    library = nlohmann::json(text).dump();
  } catch (const nlohmann::json::type_error&) {
    return 0;  // not UTF-8: the library refuses it, the writer replaces it
  }
  if (library != out || parsed.get<std::string>() != text) std::abort();
  return 0;
}
