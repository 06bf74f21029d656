// Errors shared by several protocols.
#pragma once

#include "core/common/error.h"

namespace quorlane::constant {

// "TLS required": a protocol or transport that only runs over TLS was
// configured without it. Created once, so callers can test with Is().
const Error& ErrTLSRequired();

}  // namespace quorlane::constant
