// The REALITY server's inspection of a client's hello: the ClientHello
// reader, the key share it picks, the agreement, and the session ID's
// opening, on arbitrary bytes. The first byte chooses the form of the
// rest: even, a whole handshake message; odd, a body given a header here.
// Seeds are hellos our client sealed for the key below, so the fuzzer
// starts past the opening.
#include <cstddef>
#include <cstdint>

#include "core/common/tls/reality_auth.h"

namespace {

using namespace quorlane::tlsengine;

reality::ServerKeys MakeKeys() {
  reality::ServerKeys keys;
  // RFC 7748's example private key (Alice).
  const uint8_t key[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                           0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                           0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  std::copy(key, key + 32, keys.private_key.begin());
  keys.server_names = {"foo.test"};
  keys.short_ids = {reality::ShortId{0xab, 0xcd}};
  keys.max_time_difference_ms = 60000;
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const reality::ServerKeys keys = MakeKeys();
  if (size < 1) return 0;
  ByteSpan rest(data + 1, size - 1);
  Bytes framed;
  if (data[0] % 2 == 1) {
    framed = {1, static_cast<uint8_t>(rest.size() >> 16), static_cast<uint8_t>(rest.size() >> 8),
              static_cast<uint8_t>(rest.size())};
    framed.insert(framed.end(), rest.begin(), rest.end());
    rest = framed;
  }
  (void)reality::InspectClientHello(rest, keys, 1700000000000);
  return 0;
}
