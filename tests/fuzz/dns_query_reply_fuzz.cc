// The controller's JSON form of DNS replies: any bytes a DNS server sends
// back either fail to parse or give JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>

#include "core/experimental/clashapi/dns_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = quorlane::clashapi::ReplyJSON(std::span(data, size));
  if (!text.ok()) return 0;
  if (nlohmann::json::parse(*text, nullptr, false).is_discarded()) std::abort();
  return 0;
}
