// The ClientHello record the sniffers of one thread parse into: reused,
// so its lists keep their capacity from one sniff to the next.
#pragma once

#include "core/common/tls/client_hello.h"

namespace quorlane::sniff {

// Cleared and ready for a parse; valid until the thread's next call.
tls::ClientHello& ThreadClientHello();

}  // namespace quorlane::sniff
