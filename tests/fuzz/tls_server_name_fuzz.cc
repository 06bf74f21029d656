// The server-name search of the fragmenting connection over arbitrary
// first writes: it never reads out of bounds, and a name it reports is
// where it says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/transport/tls/sni_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::span(reinterpret_cast<const std::byte*>(data), size);
  auto name = quorlane::tlsfragment::IndexTLSServerName(bytes);
  if (name) {
    if (name->index < 0 || static_cast<size_t>(name->index) + name->server_name.size() > size) std::abort();
    if (std::memcmp(data + name->index, name->server_name.data(), name->server_name.size()) != 0) std::abort();
  }
  return 0;
}
