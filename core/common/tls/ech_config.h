// Encrypted Client Hello configurations: the ECHConfigList a server
// publishes (in DNS or as retry configurations) and the key records a
// server keeps (private key and configuration, back to back).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/result.h"
#include "core/common/tls/hpke.h"
#include "core/common/tls/wire.h"

namespace quorlane::tlsengine {

// The extension's code point, which is also the configuration version.
inline constexpr uint16_t kEchVersion = 0xfe0d;
inline constexpr uint16_t kExtEncryptedClientHello = 0xfe0d;
inline constexpr uint16_t kExtEchOuterExtensions = 0xfd00;

struct EchConfig {
  Bytes raw;  // the whole ECHConfig: version, length, contents
  uint16_t version = 0;
  // The rest is read only for kEchVersion.
  uint8_t config_id = 0;
  uint16_t kem = 0;
  Bytes public_key;
  std::vector<hpke::Suite> suites;  // kem filled in
  uint8_t maximum_name_length = 0;
  std::string public_name;
  bool mandatory_extension = false;  // an extension marked mandatory, which no one here knows
};

// One ECHConfig (version, length, contents) at the start of `r`.
Result<EchConfig> ReadEchConfig(Reader& r);
// An ECHConfigList: a 2-byte length, then configurations. A configuration
// of another version is kept with only its version and bytes.
Result<std::vector<EchConfig>> ParseEchConfigList(ByteSpan list);
// Writes configurations as an ECHConfigList.
Bytes MarshalEchConfigList(const std::vector<EchConfig>& configs);

// The first configuration a client can use (this version, a known KEM, a
// known suite, a public name that is a host name and no unknown mandatory
// extension) and the first suite of it we offer; null when none.
const EchConfig* ChooseEchConfig(const std::vector<EchConfig>& configs, hpke::Suite* suite);

// Whether `name` is a DNS host name (LDH labels of at most 63 bytes,
// no leading or trailing dot) that cannot be read as an IPv4 address.
bool ValidEchPublicName(std::string_view name);

// Where the body of extension `type` lies in a ClientHello handshake
// message (header included): its offset and length. Nothing when the
// hello has no such extension or does not parse.
std::optional<std::pair<size_t, size_t>> FindHelloExtension(ByteSpan message, uint16_t type);

// A server's key: the HPKE private key of one configuration.
struct EchServerKey {
  Bytes private_key;
  Bytes config;  // one ECHConfig
};

// Key records: a 2-byte length and the private key, a 2-byte length and
// the configuration, repeated to the end.
Result<std::vector<EchServerKey>> UnmarshalEchKeys(ByteSpan bytes);
Bytes MarshalEchKeys(const std::vector<EchServerKey>& keys);

// A fresh configuration and its key, for tests and tools that mint keys.
Result<EchServerKey> GenerateEchKey(uint8_t config_id, std::string_view public_name, uint16_t kem,
                                    const std::vector<hpke::Suite>& suites, uint8_t maximum_name_length = 0);

}  // namespace quorlane::tlsengine
