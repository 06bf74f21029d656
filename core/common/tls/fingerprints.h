// The ClientHello specs of the browsers the fingerprinted client copies.
#pragma once

#include "core/common/tls/hello_spec.h"

namespace quorlane::tlsengine {

// Chrome 133: post-quantum hybrid share, certificate compression with
// brotli, ALPS on its new code point, a GREASE ECH, and the extension
// order shuffled for every connection.
const HelloSpec& Chrome133();

}  // namespace quorlane::tlsengine
