// Kinds of listen failures that callers act on, found with `Is` below the
// error a start returns.
#pragma once

#include "core/common/error.h"

namespace quorlane::listener {

// A listening socket that could not be bound ("bind: <reason>"): the port
// is taken, the address is not this machine's, or the port needs rights
// the process lacks. The fault lies with this machine, not the
// configuration's other parts.
const Error& ErrBind();

}  // namespace quorlane::listener
