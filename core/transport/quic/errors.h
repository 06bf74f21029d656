// QUIC's closing conditions as errors. A connection's end keeps QUIC's own
// code in its text and, for the conditions callers act on (a normal close
// by either side, an idle time-out, a stateless reset, rejected early
// data), a sentinel below it that `Is` finds through any wrapping.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"

namespace quorlane::quic {

const Error& ErrApplicationNoError();  // an application close with code 0
const Error& ErrTransportNoError();    // a transport close with code 0 (NO_ERROR)
const Error& ErrIdleTimeout();         // "timeout: no recent network activity"
const Error& ErrStatelessReset();      // "received a stateless reset"
const Error& ErrEarlyDataRejected();   // "0-RTT rejected"
const Error& ErrHandshakeTimeout();    // "handshake did not complete in time"

enum class CloseKind { kTransport, kApplication, kIdle, kStatelessReset, kLocal };

// How a connection ended, as the endpoints spoke it.
struct CloseReason {
  CloseKind kind = CloseKind::kLocal;
  uint64_t code = 0;
  bool remote = false;
  std::string reason;
};

// The error of a closed connection: "Application error 0x1 (remote): bye",
// "Transport error 0x0 (local)", with the sentinel of its condition.
Error ErrorOf(const CloseReason& why);

// An error of the library's own (`liberr`, one of NGTCP2_ERR_*), as text.
Error LibraryError(const char* op, int liberr);

// A stream ended by the peer's RESET_STREAM or STOP_SENDING.
Error StreamError(uint64_t code, bool remote);

}  // namespace quorlane::quic
