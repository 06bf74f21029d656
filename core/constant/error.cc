/*
 * Builds the error on first use and deliberately never frees it.
 */
#include "core/constant/error.h"

namespace quorlane::constant {

const Error& ErrTLSRequired() {
  static const Error& error = *new Error(Error::New("TLS required"));
  return error;
}

}  // namespace quorlane::constant
