// Telling well-formed UTF-8 from bytes that only look like it: the one
// check behind the quoter, the JSON writers, case folding and every place
// that accepts or repairs outside text.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorlane {

// Length of the well-formed UTF-8 sequence that starts at text[at]: 1 for
// an ASCII byte, 2 to 4 for a longer character, and 0 when the bytes there
// are no character: a continuation byte without its lead, a byte UTF-8
// never uses (C0, C1, F5..FF), an overlong form, a surrogate (U+D800 to
// U+DFFF), a code point above U+10FFFF, or a sequence cut short by the end
// of `text`. `at` must be inside `text`. When `code_point` is given it
// receives the character of a well-formed sequence.
size_t Utf8SequenceLength(std::string_view text, size_t at, char32_t* code_point = nullptr);

// True when the whole of `text` is well-formed UTF-8 (the empty text is).
bool IsUtf8(std::string_view text);

}  // namespace quorlane
