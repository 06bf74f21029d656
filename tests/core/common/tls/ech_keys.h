// Encrypted Client Hello keys for tests: one fresh configuration with its
// key record, the client's list and the server's "ECH KEYS" text.
#pragma once

#include <string>

#include "core/common/tls/ech_config.h"
#include "core/common/tls/pem.h"

namespace quorlane::tlstest {

struct EchKey {
  tlsengine::EchServerKey record;
  tlsengine::Bytes list;  // an ECHConfigList of this configuration alone
  std::string keys_pem;
};

inline EchKey MakeEchKey(uint8_t id, uint16_t kem = tlsengine::hpke::kKemX25519Sha256,
                         const std::string& public_name = "public.test") {
  auto key = tlsengine::GenerateEchKey(id, public_name, kem,
                                       {{kem, tlsengine::hpke::kKdfSha256, tlsengine::hpke::kAeadAes128Gcm}});
  tlsengine::Reader r(key->config);
  return {*key, tlsengine::MarshalEchConfigList({*tlsengine::ReadEchConfig(r)}),
          tlsengine::EncodePem("ECH KEYS", tlsengine::MarshalEchKeys({*key}))};
}

}  // namespace quorlane::tlstest
