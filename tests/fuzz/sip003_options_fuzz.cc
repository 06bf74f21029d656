// The SIP003 plugin option reader on any text: it either fails with one of
// its two messages or yields options whose keys are all non-empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/protocol/shadowsocks/plugin/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = quorlane::sip003::ParsePluginOptions(text);
  if (!args) {
    const std::string& message = args.error().Text();
    if (message.rfind("empty key in ", 0) != 0 && message.rfind("nothing following final escape in ", 0) != 0)
      std::abort();
    return 0;
  }
  size_t values = 0;
  for (const auto& [key, list] : args->Values()) {
    if (key.empty() || list.empty()) std::abort();
    values += list.size();
  }
  // Every option costs at least one byte of the text.
  if (values > size) std::abort();
  return 0;
}
