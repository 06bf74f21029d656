// Socket errors as Error values, and the "closed" classification that copy
// loops and servers use to end quietly when the other side is simply gone.
#pragma once

#include <boost/system/error_code.hpp>

#include "core/common/error.h"

namespace quorlane::network {

// Sentinels for conditions callers test for (texts as strerror gives them).
const Error& ErrConnReset();        // ECONNRESET
const Error& ErrBrokenPipe();       // EPIPE
const Error& ErrNotConnected();     // ENOTCONN
const Error& ErrConnRefused();      // ECONNREFUSED
const Error& ErrInvalidArgument();  // EINVAL
const Error& ErrUnsupported();      // an operation this connection does not offer
const Error& ErrServerClosed();     // "http: Server closed", for HTTP servers

// An asio/system error code as an Error: end of stream is ErrEOF(), a time-out
// ErrTimeout(), an aborted operation on a closed socket ErrClosed(), and the
// errno values above their sentinels; anything else keeps its message.
Error FromErrorCode(const boost::system::error_code& ec);
// An errno value, as FromErrorCode reads it.
Error FromErrno(int errnum);

// End of stream, use of a closed socket, broken pipe, reset, not connected,
// or a shut-down HTTP server.
bool IsClosed(const Error& err);
// IsClosed, or a cancelled context, an exceeded deadline or any time-out.
bool IsClosedOrCanceled(const Error& err);

}  // namespace quorlane::network
