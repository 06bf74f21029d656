/*
 * Turns the ways a connection or stream ends into Error values. ErrorOf writes kind, code, side
 * and reason into the text and, for code 0, puts a shared sentinel beneath it, so callers can tell
 * a normal close without parsing text. The sentinels are built on first use and returned by
 * reference.
 */
#include "core/transport/quic/errors.h"

#include <ngtcp2/ngtcp2.h>

#include <fmt/format.h>

namespace quorlane::quic {

const Error& ErrApplicationNoError() {
  static const Error e = Error::New("Application error 0x0");
  return e;
}
const Error& ErrTransportNoError() {
  static const Error e = Error::New("Transport error 0x0 (NO_ERROR)");
  return e;
}
const Error& ErrIdleTimeout() {
  static const Error e = Error::New("timeout: no recent network activity");
  return e;
}
const Error& ErrStatelessReset() {
  static const Error e = Error::New("received a stateless reset");
  return e;
}
const Error& ErrEarlyDataRejected() {
  static const Error e = Error::New("0-RTT rejected");
  return e;
}
const Error& ErrHandshakeTimeout() {
  static const Error e = Error::New("handshake did not complete in time");
  return e;
}

Error ErrorOf(const CloseReason& why) {
  const char* side = why.remote ? "remote" : "local";
  std::string text;
  switch (why.kind) {
    case CloseKind::kIdle:
      // The sentinel is returned as it is; code, side and reason play no part for this kind.
      return ErrIdleTimeout();
    case CloseKind::kStatelessReset:
      return ErrStatelessReset();
    case CloseKind::kApplication:
      text = fmt::format("Application error {:#x} ({})", why.code, side);
      break;
    case CloseKind::kTransport:
    case CloseKind::kLocal:
      text = fmt::format("Transport error {:#x} ({})", why.code, side);
      break;
  }
  if (!why.reason.empty()) text += ": " + why.reason;
  if (why.code == 0) {
    // A remote application close with code 0 and reason "bye" reads "Application error 0x0
    // (remote): bye" above ErrApplicationNoError. A kLocal close with code 0 counts as a transport
    // one.
    const Error& sentinel = why.kind == CloseKind::kApplication ? ErrApplicationNoError() : ErrTransportNoError();
    return Error::Annotated(text, sentinel);
  }
  return Error::New(text);
}

Error LibraryError(const char* op, int liberr) {
  return Error::New(fmt::format("{}: {}", op, ngtcp2_strerror(liberr)));
}

Error StreamError(uint64_t code, bool remote) {
  return Error::New(fmt::format("stream error {:#x} ({})", code, remote ? "remote" : "local"));
}

}  // namespace quorlane::quic
