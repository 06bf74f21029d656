// Values from outside (names, targets, user names a client sent) as log
// lines and error texts show them: control characters and bytes that are
// not UTF-8 escaped, long values cut, so that a value can neither forge a
// line, reach the terminal as an escape sequence, put a NUL into a file nor
// blow a line up to its own size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorlane {

// Bytes of a value shown before it is cut; a cut value ends in "...".
inline constexpr size_t kQuoteLimit = 256;

// `text` with "\n", "\r", "\t" for those characters and "\xHH" for other
// control characters (C1 ones included) and for bytes that are not part of
// a UTF-8 character; printable text stays as it is.
std::string Escape(std::string_view text, size_t limit = kQuoteLimit);

// The same in double quotes, with quotes and backslashes escaped too.
std::string Quote(std::string_view text, size_t limit = kQuoteLimit);

}  // namespace quorlane
