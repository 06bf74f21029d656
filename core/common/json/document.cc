#include "core/common/json/document.h"

#include <fmt/format.h>

#include "core/common/quote.h"

namespace quorlane::json {

std::string FilterComments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  enum class State { kCode, kDouble, kSingle, kLine, kBlock };
  State state = State::kCode;
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    char c = in[i];
    switch (state) {
      case State::kCode:
        if (c == '"' || c == '\'') {
          state = c == '"' ? State::kDouble : State::kSingle;
          out += c;
          ++i;
        } else if (c == '#') {
          state = State::kLine;
          ++i;
        } else if (c == '/') {
          if (i + 1 < n && in[i + 1] == '/') {
            state = State::kLine;
            i += 2;
          } else if (i + 1 < n && in[i + 1] == '*') {
            state = State::kBlock;
            i += 2;
          } else {
            out.append(in.substr(i, i + 1 < n ? 2 : 1));
            i += 2;
          }
        } else if (c == '\\') {
          out.append(in.substr(i, 2));
          i += 2;
        } else {
          out += c;
          ++i;
        }
        break;
      case State::kDouble:
      case State::kSingle:
        if (c == '\\') {
          out.append(in.substr(i, 2));
          i += 2;
        } else {
          if ((state == State::kDouble && c == '"') || (state == State::kSingle && c == '\'')) state = State::kCode;
          out += c;
          ++i;
        }
        break;
      case State::kLine:
        if (c == '\n') {
          out += c;
          state = State::kCode;
        }
        ++i;
        break;
      case State::kBlock:
        if (c == '\n') {
          out += c;
          ++i;
        } else if (c == '*' && i + 1 < n && in[i + 1] == '/') {
          state = State::kCode;
          i += 2;
        } else {
          ++i;
        }
        break;
    }
  }
  return out;
}

namespace {

// The parser's own words, without the library's prefix and its position
// (which would count in the filtered text).
std::string ParserMessage(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
    what = what.substr(close + 2);
  auto at = what.find(" at line ");
  auto colon = what.find(": ", at == std::string::npos ? 0 : at);
  if (at != std::string::npos && colon != std::string::npos) what = what.substr(0, at) + what.substr(colon);
  // The token the parser last read is the document's own text, as long as
  // the document lets it be: it is cut short like every quoted value.
  static constexpr std::string_view kLastRead = "; last read: '";
  if (auto token = what.find(kLastRead); token != std::string::npos) {
    size_t from = token + kLastRead.size();
    size_t to = what.rfind("'; expected ");
    if (to == std::string::npos || to < from)
      to = what.size() > from && what.back() == '\'' ? what.size() - 1 : what.size();
    what = what.substr(0, from) + Escape(std::string_view(what).substr(from, to - from)) + what.substr(to);
  }
  return what;
}

// Parses the one JSON value of `text`; anything but white space after it
// is a syntax error (a second document pasted behind the first one would
// otherwise be dropped without a word).
Value ParseOne(std::string_view text) {
  Value result;
  nlohmann::detail::json_sax_dom_parser<Value> sax(result, true);
  Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  return result;
}

// Nesting deeper than this is refused before parsing: every later walk
// over the tree (copying, decoding, writing) recurses once per level.
constexpr size_t kMaxDepth = 10000;

bool TooDeep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The parser's error at `offset` of the filtered text, placed by row and
// column of the unfiltered document.
Error PositionedError(std::string_view document, size_t offset, const std::string& message) {
  if (offset > document.size()) offset = document.size();
  std::string_view head = document.substr(0, offset);
  size_t row = 1, last_lf = std::string_view::npos;
  for (size_t i = 0; i < head.size(); ++i)
    if (head[i] == '\n') {
      ++row;
      last_lf = i;
    }
  size_t column = last_lf == std::string_view::npos ? head.size() : head.size() - last_lf - 1;
  Error parser = Error::New(message);
  return Error::Annotated(fmt::format("{}: row {}, column {}", parser.Text(), row, column), parser);
}

// The parser takes a NUL byte for the end of its input, so whatever stands
// behind one would pass unread. After a value it parsed whole, the first
// NUL can only follow the value (inside a string it is an error of its
// own), and it is refused as any other byte there is.
constexpr std::string_view kNulAfterValue =
    "syntax error while parsing value - unexpected NUL byte; expected end of input";

}  // namespace

Result<Value> ParseDocument(std::string_view document, std::string* filtered_out) {
  std::string filtered = FilterComments(document);
  if (filtered_out) *filtered_out = filtered;
  // Like a stream decoder: no value at all is the end of input, and input
  // that stops inside a value is an unexpected end; neither has a position.
  if (filtered.find_first_not_of(" \t\r\n") == std::string::npos) return ErrEOF();
  if (TooDeep(filtered)) return Error::New("exceeded max depth");
  try {
    Value value = ParseOne(filtered);
    if (auto nul = filtered.find('\0'); nul != std::string::npos)
      return PositionedError(document, nul, "parse error: " + std::string(kNulAfterValue));
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    if (e.byte >= filtered.size() + 1 &&
        std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos)
      return Error::New("unexpected EOF");
    // The parser counts from 1 and points at the byte it failed on.
    return PositionedError(document, e.byte == 0 ? 0 : e.byte - 1, ParserMessage(e));
  } catch (const nlohmann::json::exception& e) {
    // A number beyond the range of every number type, and the like.
    return Error::New(ParserMessage(e));
  }
}

Result<Value> ParseJSON(std::string_view text) {
  if (TooDeep(text)) return Error::New("exceeded max depth");
  try {
    Value value = Value::parse(text.begin(), text.end());
    if (text.find('\0') != std::string_view::npos) return Error::New("parse error: " + std::string(kNulAfterValue));
    return value;
  } catch (const nlohmann::json::exception& e) {
    return Error::New(ParserMessage(e));
  }
}

}  // namespace quorlane::json
