// DNS response codes as errors: one sentinel per code, so a code survives
// wrapping and callers below the DNS router (the TLS layer's ECH fetch)
// report it with the same text.
#pragma once

#include <optional>
#include <string_view>

#include "core/common/error.h"

namespace quorlane::dnsmsg {

// The response-code mnemonic; empty for a code without one.
std::string_view RcodeText(int rcode);
// An error whose text is the mnemonic of a response code.
Error RcodeError(int rcode);
// The response code carried by an RcodeError, if `err` is one.
std::optional<int> AsRcode(const Error& err);

}  // namespace quorlane::dnsmsg
