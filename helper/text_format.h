// Text forms used in the helper's messages: a quoted text with backslash
// escapes, and the plain form of a JSON value.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

// `text` in double quotes; quotes, backslashes and unprintable bytes are
// escaped ("\n", "\x01", ...). Printable UTF-8 stays as it is; a long
// value is cut short (quorlane::Quote).
std::string Quoted(std::string_view text);

// The plain form of a value: a text as it is, numbers in their shortest
// form, true/false, "<nil>" for null, lists as "[a b]", objects as
// "map[k:v]" with keys in byte order.
std::string PlainValue(const nlohmann::json& value);

}  // namespace corvane
