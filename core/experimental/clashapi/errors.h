// Kinds of controller failures that callers act on, found with `Is` below
// the error a start returns.
#pragma once

#include "core/common/error.h"

namespace quorlane::clashapi {

// The controller could not listen on its configured address ("external
// controller listen error: <reason>"): a port that is taken or an address
// this machine cannot listen on.
const Error& ErrListen();

}  // namespace quorlane::clashapi
