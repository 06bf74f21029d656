/*
 * Turns textual TLS settings into calls on an OpenSSL SSL_CTX, or into plain numbers for a client
 * that builds its own hello. Suite names are checked against a fixed list, then looked up in a
 * table read once from the library, which supplies both the library's own spelling and the suite
 * number. Small encoders for ALPN and IP literals sit beside them for the same callers.
 */
#include "core/transport/tls/settings.h"

#include <openssl/err.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "core/transport/tls/ossl.h"

namespace quorlane::tls {

// Matches the exact text, so an empty string is an error too; callers test for empty before they
// parse.
Result<uint16_t> ParseTLSVersion(const std::string& text) {
  if (text == "1.0") return uint16_t{0x0301};
  if (text == "1.1") return uint16_t{0x0302};
  if (text == "1.2") return uint16_t{0x0303};
  if (text == "1.3") return uint16_t{0x0304};
  return Error::New("unknown tls version:" + text);
}

const std::vector<std::string>& SecureCipherSuiteNames() {
  static const std::vector<std::string> names = {
      "TLS_AES_128_GCM_SHA256",
      "TLS_AES_256_GCM_SHA384",
      "TLS_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
  };
  return names;
}

namespace {

struct LibrarySuite {
  std::string standard;
  std::string name;
  uint16_t id;
};

// Every suite the library knows, by standard name, its own name and number.
const std::vector<LibrarySuite>& LibrarySuites() {
  // The table is filled on the first call; C++ runs a static's initializer once even with several
  // threads, and later calls only read it.
  static const std::vector<LibrarySuite> table = [] {
    std::vector<LibrarySuite> out;
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    // Suites this context filters out would be missing from the table, so level 0 and "ALL" widen
    // it. "ALL" governs suites up to TLS 1.2; those of TLS 1.3 come from the library's separate
    // default list.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL");
    SSL* ssl = SSL_new(ctx);
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
      if (const char* std_name = SSL_CIPHER_standard_name(c))
        out.push_back({std_name, SSL_CIPHER_get_name(c), SSL_CIPHER_get_protocol_id(c)});
    }
    // The cipher stack belongs to `ssl` and goes with it, so it must not be freed on its own.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return out;
  }();
  return table;
}

// The library's own name of a suite given by its standard name.
std::string LibraryName(const std::string& standard) {
  for (const auto& suite : LibrarySuites())
    if (suite.standard == standard) return suite.name;
  // Empty means not found, which ApplyProtocolSettings reports as an unknown suite.
  return {};
}

const char* GroupName(option::CurvePreference curve) {
  switch (curve) {
    case option::CurvePreference::kP256:
      return "P-256";
    case option::CurvePreference::kP384:
      return "P-384";
    case option::CurvePreference::kP521:
      return "P-521";
    case option::CurvePreference::kX25519:
      return "X25519";
    default:
      return nullptr;  // not offered by this build's library
  }
}

// The wire number is also the library's constant: 0x0303 is TLS1_2_VERSION.
int LibraryVersion(uint16_t version) { return static_cast<int>(version); }

}  // namespace

uint16_t CipherSuiteId(const std::string& standard_name) {
  for (const auto& suite : LibrarySuites())
    if (suite.standard == standard_name) return suite.id;
  return 0;
}

// An empty bound falls back to TLS 1.2 below and 1.3 above. Settings reach `ctx` step by step, so
// an error can leave it partly configured.
Error ApplyProtocolSettings(SSL_CTX* ctx, const ProtocolSettings& settings) {
  uint16_t min = 0x0303;
  uint16_t max = 0x0304;
  if (!settings.min_version.empty()) {
    auto v = ParseTLSVersion(settings.min_version);
    if (!v) return Wrap("parse min_version", v.error());
    min = *v;
  }
  if (!settings.max_version.empty()) {
    auto v = ParseTLSVersion(settings.max_version);
    if (!v) return Wrap("parse max_version", v.error());
    max = *v;
  }
  // TLS 1.0 and 1.1 sign with SHA-1, which the default security level
  // refuses; asking for them explicitly lowers it.
  if (min < 0x0303) SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, LibraryVersion(min));
  SSL_CTX_set_max_proto_version(ctx, LibraryVersion(max));

  std::string tls12;
  std::string tls13;
  for (const auto& name : settings.cipher_suites) {
    const auto& secure = SecureCipherSuiteNames();
    std::string library = std::find(secure.begin(), secure.end(), name) != secure.end() ? LibraryName(name) : "";
    if (library.empty()) return Error::New("unknown cipher_suite: " + name);
    // The library keeps separate lists for TLS 1.3 and for older versions, so names are sorted by
    // prefix. TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 goes to `tls12` as
    // ECDHE-RSA-AES128-GCM-SHA256, while TLS_AES_128_GCM_SHA256 goes to `tls13` unchanged.
    std::string& list = name.rfind("TLS_ECDHE_", 0) == 0 ? tls12 : tls13;
    if (!list.empty()) list += ':';
    list += name.rfind("TLS_ECDHE_", 0) == 0 ? library : name;
  }
  // A list left empty is not applied, so naming only TLS 1.3 suites keeps the defaults for TLS
  // 1.2.
  if (!tls12.empty() && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1)
    return Error::New("set cipher suites: " + TakeOpenSSLError());
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1)
    return Error::New("set cipher suites: " + TakeOpenSSLError());

  if (!settings.curves.empty()) {
    std::string groups;
    for (auto curve : settings.curves) {
      const char* name = GroupName(curve);
      // A group without a library name is skipped; it becomes an error only when nothing remains.
      if (!name) continue;
      if (!groups.empty()) groups += ':';
      groups += name;
    }
    if (groups.empty()) return Error::New("none of curve_preferences is available in this build");
    if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1)
      return Error::New("set curve preferences: " + TakeOpenSSLError());
  }
  return {};
}

std::vector<uint8_t> EncodeALPN(const std::vector<std::string>& protocols) {
  std::vector<uint8_t> out;
  for (const auto& p : protocols) {
    // Each name gets a one-byte length, so an empty or longer one is dropped. "h2" and "http/1.1"
    // encode to 3 + 9 = 12 bytes.
    if (p.empty() || p.size() > 255) continue;
    out.push_back(static_cast<uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

bool IsIPAddress(const std::string& name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

// Dereferences the parsed versions unchecked, hence the need for accepted settings. An empty bound
// stays 0 here instead of taking a default.
HelloLimits HelloLimitsOf(const std::string& min_version, const std::string& max_version,
                          const std::vector<std::string>& cipher_suites) {
  HelloLimits limits;
  if (!min_version.empty()) limits.min_version = *ParseTLSVersion(min_version);
  if (!max_version.empty()) limits.max_version = *ParseTLSVersion(max_version);
  for (const auto& name : cipher_suites) limits.cipher_suites.push_back(CipherSuiteId(name));
  return limits;
}

}  // namespace quorlane::tls
