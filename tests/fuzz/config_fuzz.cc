// Feeds arbitrary bytes to the configuration reader and writes back what it
// accepts; any crash, leak or undefined behaviour is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/include/registry.h"
#include "core/option/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorlane::Context ctx = quorlane::include::WithRegistries(quorlane::Context::Background());
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto options = quorlane::option::ReadConfigDocument(ctx, text);
  if (options.ok()) (void)quorlane::option::WriteConfigDocument(ctx, *options);
  return 0;
}
