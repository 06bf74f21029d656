/*
 * Turns errno values and Boost error codes into Error values that callers can compare with shared
 * sentinels. FromErrno wraps its number as a system-category code and goes through FromErrorCode,
 * which tests the special conditions first and the errno table after them. IsClosed and
 * IsClosedOrCanceled sort the results.
 */
#include "core/common/network/errors.h"

#include <boost/asio/error.hpp>
#include <cerrno>

namespace quorlane::network {
namespace {

// An unlisted errno gives an empty Error, which tests false and so makes FromErrorCode build one
// from the number.
const Error& Sentinel(int errnum) {
  switch (errnum) {
    case ECONNRESET:
      return ErrConnReset();
    case EPIPE:
      return ErrBrokenPipe();
    case ENOTCONN:
      return ErrNotConnected();
    case ECONNREFUSED:
      return ErrConnRefused();
    case EINVAL:
      return ErrInvalidArgument();
    default: {
      static const Error none;
      return none;
    }
  }
}

}  // namespace

const Error& ErrConnReset() {
  // Allocated once and not deleted, so the reference stays valid for code still running during
  // static destruction.
  static const Error& e = *new Error(ErrnoError(ECONNRESET));
  return e;
}
const Error& ErrBrokenPipe() {
  static const Error& e = *new Error(ErrnoError(EPIPE));
  return e;
}
const Error& ErrNotConnected() {
  static const Error& e = *new Error(ErrnoError(ENOTCONN));
  return e;
}
const Error& ErrConnRefused() {
  static const Error& e = *new Error(ErrnoError(ECONNREFUSED));
  return e;
}
const Error& ErrInvalidArgument() {
  static const Error& e = *new Error(ErrnoError(EINVAL));
  return e;
}
const Error& ErrUnsupported() {
  static const Error& e = *new Error(Error::New("operation not supported"));
  return e;
}
const Error& ErrServerClosed() {
  static const Error& e = *new Error(Error::New("http: Server closed"));
  return e;
}

Error FromErrno(int errnum) { return FromErrorCode({errnum, boost::system::system_category()}); }

Error FromErrorCode(const boost::system::error_code& ec) {
  if (!ec) return {};
  namespace ae = boost::asio::error;
  if (ec == ae::eof) return ErrEOF();
  // EBADF and ETIMEDOUT are system codes too, so these tests must precede the errno branch:
  // FromErrno(ETIMEDOUT) gives ErrTimeout(), not a plain errno error.
  if (ec == ae::operation_aborted || ec == ae::bad_descriptor) return ErrClosed();
  if (ec == ae::timed_out || ec == boost::system::errc::timed_out) return ErrTimeout();
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    if (const Error& s = Sentinel(ec.value())) return s;
    return ErrnoError(ec.value());
  }
  // In other categories the number is not an errno, so just the text is kept.
  return Error::New(ec.message());
}

bool IsClosed(const Error& err) {
  return err.Is(ErrEOF()) || err.Is(ErrClosed()) || err.Is(ErrBrokenPipe()) || err.Is(ErrConnReset()) ||
         err.Is(ErrNotConnected()) || err.Is(ErrServerClosed());
}

bool IsClosedOrCanceled(const Error& err) {
  return IsClosed(err) || err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded()) || err.Is(ErrTimeout());
}

}  // namespace quorlane::network
