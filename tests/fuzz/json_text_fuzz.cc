// The JSON string writer that snapshots use for names from outside: its
// output always parses back, and for valid UTF-8 it is what the JSON
// library writes for the same text. Its HTML-safe form parses back to the
// same string and holds no '<', '>', '&' or line separator.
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
  std::string safe = "\"";
  quorlane::json::AppendHtmlSafeEscaped(safe, text);
  safe += '"';
  if (safe.find_first_of("<>&") != std::string::npos || safe.find("\xe2\x80\xa8") != std::string::npos ||
      safe.find("\xe2\x80\xa9") != std::string::npos)
    std::abort();
  auto safe_parsed = nlohmann::json::parse(safe, nullptr, false);
  if (safe_parsed.is_discarded() || safe_parsed.get<std::string>() != text) std::abort();
  return 0;
}
