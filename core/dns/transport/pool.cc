/*
 * Builds once the error that pools report for a closed connection.
 */
#include "core/dns/transport/pool.h"

namespace quorlane::dns {

const Error& ErrConnClosed() {
  static const Error* e = new Error(Error::Annotated("use of closed network connection", ErrClosed()));
  return *e;
}

}  // namespace quorlane::dns
