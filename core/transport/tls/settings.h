// The protocol settings TLS clients and servers share: versions, cipher
// suites by their standard names, and key-exchange groups.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/result.h"
#include "core/option/tls_enums.h"

namespace quorlane::tls {

// "1.0" ... "1.3" as the 16-bit protocol version.
Result<uint16_t> ParseTLSVersion(const std::string& text);

// The names accepted in "cipher_suites": the standard names of the secure
// suites this build offers (TLS 1.3 and ECDHE with AEAD or CBC-SHA).
const std::vector<std::string>& SecureCipherSuiteNames();

// The number of a suite given by its standard name; 0 when unknown.
uint16_t CipherSuiteId(const std::string& standard_name);

// "min_version", "max_version" and "cipher_suites" as limits on what an
// engine hello offers (0 or empty: as its profile sends it).
struct HelloLimits {
  uint16_t min_version = 0;
  uint16_t max_version = 0;
  std::vector<uint16_t> cipher_suites;
};
// The limits of settings that ApplyProtocolSettings accepted.
HelloLimits HelloLimitsOf(const std::string& min_version, const std::string& max_version,
                          const std::vector<std::string>& cipher_suites);

struct ProtocolSettings {
  std::string min_version;
  std::string max_version;
  std::vector<std::string> cipher_suites;
  std::vector<option::CurvePreference> curves;
};

// Applies the settings to `ctx`; errors are the configuration's texts.
Error ApplyProtocolSettings(SSL_CTX* ctx, const ProtocolSettings& settings);

// Wire ALPN form of a protocol list.
std::vector<uint8_t> EncodeALPN(const std::vector<std::string>& protocols);

// True when a server name is an IP literal, which is never sent as SNI.
bool IsIPAddress(const std::string& name);

}  // namespace quorlane::tls
