/*
 * Derives and compares authentication tokens: both ends run the same exporter call over their own
 * session, UUID and password, so the 32-byte results agree when all three do.
 */
#include "core/protocol/tuic/wire/auth.h"

#include <openssl/crypto.h>

namespace quorlane::tuic {

Result<Token> ExportToken(gnutls_session_t session, const Uuid& uuid, std::string_view password) {
  if (!session) return Error::New("no TLS session");
  Token out{};
  int rv = gnutls_prf_rfc5705(session, uuid.size(), reinterpret_cast<const char*>(uuid.data()), password.size(),
                              password.data(), out.size(), reinterpret_cast<char*>(out.data()));
  // GnuTLS reports failure as a negative code.
  if (rv < 0) return Error::New(std::string("export keying material: ") + gnutls_strerror(rv));
  return out;
}

bool TokensEqual(const Token& a, const Token& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace quorlane::tuic
