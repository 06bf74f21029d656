// The readers of Encrypted Client Hello settings from outside: an
// ECHConfigList (from DNS or a server's retry configurations), the
// server's key records and the PEM blocks that carry either.
//
// The first byte chooses the reader; the rest is its input. What parses
// is written back and must come out byte for byte the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/common/tls/ech_config.h"
#include "core/common/tls/pem.h"

using namespace quorlane::tlsengine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto configs = ParseEchConfigList(in);
      if (!configs.ok()) break;
      (void)ChooseEchConfig(*configs, nullptr);
      const Bytes back = MarshalEchConfigList(*configs);
      if (back.size() != in.size() || !std::equal(back.begin(), back.end(), in.begin())) std::abort();
      break;
    }
    case 1: {
      auto keys = UnmarshalEchKeys(in);
      if (!keys.ok()) break;
      const Bytes back = MarshalEchKeys(*keys);
      if (back.size() != in.size() || !std::equal(back.begin(), back.end(), in.begin())) std::abort();
      break;
    }
    default: {
      std::string_view rest;
      auto block = DecodePem(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), &rest);
      if (!block) break;
      auto again = DecodePem(EncodePem(block->type, block->bytes));
      if (!again || again->bytes != block->bytes || again->type != block->type) std::abort();
      break;
    }
  }
  return 0;
}
