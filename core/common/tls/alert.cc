/*
 * Maps an alert to the lower-case name that error texts carry, and falls back to the number for a
 * value the enumeration does not list.
 */
#include "core/common/tls/alert.h"

namespace quorlane::tlsengine {

std::string AlertName(Alert a) {
  // The switch has no default, so a compiler that checks enum switches can point out an enumerator
  // added to Alert but not named here.
  switch (a) {
    case Alert::kCloseNotify: return "close_notify";
    case Alert::kUnexpectedMessage: return "unexpected_message";
    case Alert::kBadRecordMac: return "bad_record_mac";
    case Alert::kRecordOverflow: return "record_overflow";
    case Alert::kHandshakeFailure: return "handshake_failure";
    case Alert::kBadCertificate: return "bad_certificate";
    case Alert::kUnsupportedCertificate: return "unsupported_certificate";
    case Alert::kCertificateRevoked: return "certificate_revoked";
    case Alert::kCertificateExpired: return "certificate_expired";
    case Alert::kCertificateUnknown: return "certificate_unknown";
    case Alert::kIllegalParameter: return "illegal_parameter";
    case Alert::kUnknownCa: return "unknown_ca";
    case Alert::kAccessDenied: return "access_denied";
    case Alert::kDecodeError: return "decode_error";
    case Alert::kDecryptError: return "decrypt_error";
    case Alert::kProtocolVersion: return "protocol_version";
    case Alert::kInsufficientSecurity: return "insufficient_security";
    case Alert::kInternalError: return "internal_error";
    case Alert::kInappropriateFallback: return "inappropriate_fallback";
    case Alert::kUserCanceled: return "user_canceled";
    case Alert::kMissingExtension: return "missing_extension";
    case Alert::kUnsupportedExtension: return "unsupported_extension";
    case Alert::kUnrecognizedName: return "unrecognized_name";
    case Alert::kBadCertificateStatusResponse: return "bad_certificate_status_response";
    case Alert::kUnknownPskIdentity: return "unknown_psk_identity";
    case Alert::kCertificateRequired: return "certificate_required";
    case Alert::kNoApplicationProtocol: return "no_application_protocol";
    case Alert::kEchRequired: return "ech_required";
  }
  // Alert has a fixed one-byte underlying type, so a byte cast to it may hold a number without an
  // enumerator. Such a value matches no case and ends here: 123 gives "alert 123". The cast to int
  // is needed because a scoped enum does not convert to a number by itself.
  return "alert " + std::to_string(static_cast<int>(a));
}

}  // namespace quorlane::tlsengine
