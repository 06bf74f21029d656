// Dialers built from dialer options. A detour dials through the outbound of
// that tag; the default dialer is not built yet and fails every dial.
#pragma once

#include "core/common/context.h"
#include "core/common/network/dialer.h"
#include "core/common/result.h"
#include "core/option/dialer.h"

namespace quorlane::dialer {

Result<network::DialerPtr> NewWithOptions(const Context& ctx, const option::DialerOptions& options,
                                          bool remote_is_domain);

}  // namespace quorlane::dialer
