// Writing JSON text straight into a caller's buffer, for replies built
// often enough that a value tree per reply costs more than the reply.
// The output matches what the JSON library's compact dump writes for the
// same values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorlane::json {

// Appends `text` as a quoted JSON string: '"', '\\' and the control
// characters escaped, other valid UTF-8 as it is. A byte that does not
// belong to a well-formed UTF-8 sequence is written as U+FFFD.
void AppendString(std::string& out, std::string_view text);
// The same without the quotes, for a string written in pieces.
void AppendEscaped(std::string& out, std::string_view text);
// The escapes of AppendEscaped, and also '<', '>', '&', U+2028 and U+2029
// (as "\u003c", ...), for text that may end up inside a page or a script;
// a byte outside well-formed UTF-8 is written as the escape "\ufffd".
void AppendHtmlSafeEscaped(std::string& out, std::string_view text);

// Appends the decimal form of `value`.
void AppendInt(std::string& out, int64_t value);
void AppendUint(std::string& out, uint64_t value);

}  // namespace quorlane::json
