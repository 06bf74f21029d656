// The desktop's readers of the subscription service's replies and of the
// stored account file: the strict JSON reader and the token envelope.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/src/api/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tamrik::ParseJson(text);
  (void)tamrik::ParseUniqueMembers(text);
  auto envelope = tamrik::DecodeTokenEnvelope(text, "RegisterData");
  if (envelope.ok() && envelope->token && envelope->token->size() > size) __builtin_trap();
  return 0;
}
