// GnuTLS, opened when the QUIC layer first needs it.
//
// Only QUIC (Hysteria, Hysteria2, TUIC, the QUIC transport, DNS over QUIC
// and HTTP/3) speaks through GnuTLS, yet loading it and the eight
// libraries under it, and running its constructor, was a large part of
// every start, QUIC or not. So no program links it: gnutls_library.cc
// defines each GnuTLS function the QUIC layer and ngtcp2's crypto calls as
// a forwarder into the library, opened on the first call.
#pragma once

#include "core/common/error.h"

namespace quorlane::quic {

// Opens GnuTLS unless it is open; the reason when it cannot be opened.
// Every QUIC path that starts a TLS session asks first, so a missing
// library is a clear error there rather than an abort in a forwarder.
Error LoadGnutls();

}  // namespace quorlane::quic
