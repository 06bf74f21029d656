// Values from outside as they appear in error texts and log lines: control
// characters and broken UTF-8 escaped, and long values cut short, so that a
// hostile value can neither forge a line, cut a message at a NUL nor blow
// one up to its own size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorlane {

// Bytes of a value kept before it is cut; the cut is marked with "...".
inline constexpr size_t kQuoteLimit = 256;

// `text` in double quotes; quotes, backslashes, control characters and
// bytes of broken UTF-8 are escaped ("\n", "\x01", ...), printable UTF-8
// stays as it is. Past `limit` bytes of `text` the rest is replaced by
// "..." inside the quotes.
std::string Quote(std::string_view text, size_t limit = kQuoteLimit);

// The same escapes without the quotes, and with quotes and backslashes
// left as they are: for values that a text shows bare.
std::string Escape(std::string_view text, size_t limit = kQuoteLimit);

}  // namespace quorlane
