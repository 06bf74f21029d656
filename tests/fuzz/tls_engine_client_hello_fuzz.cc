// The TLS engine's server over arbitrary client bytes.
//
// The first byte chooses the form of the rest. Even: it is fed as the
// client's raw bytes (records, ClientHello and its reader, the second hello
// after a HelloRetryRequest, alerts, the compatibility CCS). Odd: it is a
// ClientHello body, framed as a handshake message in one record, so the
// reader and the answer (suite, group, key exchange, signature, ALPN) see
// every field the fuzzer makes. Every input is also cut at a point the
// second byte chooses, to cross reads.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "core/common/tls/server.h"

namespace {

using namespace quorlane::tlsengine;

const uint8_t kKeySeed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                              0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                              0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

ServerConfig MakeConfig() {
  ServerConfig c;
  // The server never parses its own certificate: any bytes do.
  c.credential.chain = {Bytes{0x30, 0x03, 0x02, 0x01, 0x01}};
  c.credential.key = AdoptKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kKeySeed, 32));
  c.credential.sign_unoffered = true;
  c.alpn = {"h2", "http/1.1"};
  c.on_client_hello = [](const ClientHelloView& hello, ServerCredential&) {
    return hello.server_name == "refused.example" ? quorlane::Error::New("refused") : quorlane::Error();
  };
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  size_t cut = data[1];
  ByteSpan rest(data + 2, size - 2);
  Bytes framed;
  if (mode % 2 == 1) {
    if (rest.size() > (1 << 14) - 4) return 0;
    const size_t body = rest.size();
    const size_t record = body + 4;
    framed = {22, 3, 1, static_cast<uint8_t>(record >> 8), static_cast<uint8_t>(record), 1, 0,
              static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body)};
    framed.insert(framed.end(), rest.begin(), rest.end());
    rest = framed;
  }
  Server server(MakeConfig());
  cut = rest.empty() ? 0 : cut % (rest.size() + 1);
  if (!server.Feed(rest.first(cut))) (void)server.Feed(rest.subspan(cut));
  uint8_t buf[1024];
  (void)server.Read(MutableByteSpan(buf, sizeof buf));
  server.Consume(server.Output().size());
  return 0;
}
