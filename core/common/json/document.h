// Reading a JSON document that may carry comments.
#pragma once

#include <string>
#include <string_view>

#include "core/common/json/codec.h"

namespace quorlane::json {

// Drops "//" and "#" line comments and "/* */" block comments outside
// strings. Every line feed is kept, so rows in the result match the input;
// quoted text (double or single quotes, with backslash escapes) passes
// through untouched.
std::string FilterComments(std::string_view input);

// Parses one JSON value from `document` after removing its comments. Text
// other than white space after the value is a syntax error. A syntax error reads as the
// parser's message followed by ": row R, column C", counted in the
// unfiltered document at the parser's offset.
// When `filtered` is given it receives the text the parser read.
Result<Value> ParseDocument(std::string_view document, std::string* filtered = nullptr);

// Parses plain JSON (no comments); syntax errors carry no position.
Result<Value> ParseJSON(std::string_view text);

}  // namespace quorlane::json
