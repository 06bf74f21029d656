// The server side of Encrypted Client Hello: the keys a server holds, and
// the reading of a client's outer hello (its extension, the sealed inner
// hello and the rebuilding of that hello from the outer one).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/common/result.h"
#include "core/common/tls/alert.h"
#include "core/common/tls/crypto.h"
#include "core/common/tls/ech_config.h"
#include "core/common/tls/hpke.h"

namespace quorlane::tlsengine {

// A server's usable keys: each configuration with its key pair, and all
// configurations as the list a client that sent a stale one is offered.
struct EchServerKeySet {
  struct Entry {
    EchConfig config;
    std::unique_ptr<hpke::KeyPair> key;
  };
  std::vector<Entry> entries;
  Bytes retry_configs;  // an ECHConfigList
};

// Checks every record (one ECHConfig of this version, a private key of its
// KEM that matches its public key) and keeps them in order.
Result<std::shared_ptr<const EchServerKeySet>> LoadEchServerKeys(const std::vector<EchServerKey>& records);

// The "encrypted_client_hello" extension of a ClientHello.
struct EchClientExtension {
  uint8_t type = 0;  // 0 outer, 1 inner
  hpke::Suite suite;  // kdf and aead (outer only)
  uint8_t config_id = 0;
  ByteSpan enc;
  ByteSpan payload;
  size_t payload_offset = 0;  // in the hello message
};
// Nothing when the hello has no such extension; an error when it is
// malformed.
Result<std::optional<EchClientExtension>> ReadEchClientExtension(ByteSpan hello_message);

// The inner hello (a handshake message) from EncodedClientHelloInner and
// the outer hello it came in: the outer session ID put back, the
// extensions an "ech_outer_extensions" entry names copied from the outer
// hello, the zero padding checked. Errors call for illegal_parameter.
Result<Bytes> DecodeInnerHello(ByteSpan encoded, ByteSpan outer_message);

// "tls ech", a zero byte and the configuration: the HPKE info.
Bytes EchHpkeInfo(ByteSpan config);

// The 8-byte acceptance signal: over the ServerHello (its random's last 8
// bytes zeroed), or over a HelloRetryRequest (its ECH value zeroed),
// given the transcript hash that ends with that message.
void EchConfirmation(HashId hash, ByteSpan inner_random, bool retry, ByteSpan transcript_hash, uint8_t out[8]);

}  // namespace quorlane::tlsengine
