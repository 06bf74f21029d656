// What a TUIC client proves itself with: a token the TLS keying-material
// exporter (RFC 5705) derives from the connection's session, with the
// client's UUID as label and its password as context, so the password
// never crosses the wire and a token is worth nothing on another
// connection.
#pragma once

#include <gnutls/gnutls.h>

#include <string_view>

#include "core/common/result.h"
#include "core/protocol/tuic/wire/codec.h"

namespace quorlane::tuic {

// Call on the connection's executor once its handshake is done.
Result<Token> ExportToken(gnutls_session_t session, const Uuid& uuid, std::string_view password);

// Compares in constant time.
bool TokensEqual(const Token& a, const Token& b);

}  // namespace quorlane::tuic
