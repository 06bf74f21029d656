/*
 * Checks, reads, writes and edits JSON text. The strict Checker walks the text first;
 * ParseRawObject and EditMembers then go over it again without end tests, since checked text
 * cannot run out in the middle of a value. Values come out as nlohmann::json trees through
 * ParseValue or as raw text per member through ParseRawObject, and Encode writes either back.
 * EditMembers instead copies the text as it stands and changes only what its callback asks for.
 * Compact and Indent do no checking and expect valid JSON.
 */
#include "helper/json_text.h"

#include <charconv>
#include <cmath>

#include "core/common/json/text.h"
#include "core/common/utf8.h"

namespace corvane::jsontext {
namespace {

using quorlane::Error;
using quorlane::Result;

// Value passes depth + 1 on entering an object or array, so 10000 nested levels pass and one more
// is an error. This bounds the recursion, and so the stack, of the checker and of EditIn, which
// runs on checked text.
constexpr int kMaxDepth = 10000;

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A byte as it appears in syntax error texts: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
  }
  char buf[16];
  if (c < 0x20 || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c >= 0x80 && c < 0xa0) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  } else if (c >= 0x80) {
    // The byte read as the code point U+00XX, written in UTF-8.
    std::snprintf(buf, sizeof buf, "'%c%c'", static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  }
  return buf;
}

// U+20AC takes the three-byte form: 0xe0 | 2, 0x80 | 2 and 0x80 | 0x2c give e2 82 ac.
// Checker::String rejects lone surrogates before they get here.
void AppendUtf8(std::string* out, unsigned int cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Strict recursive-descent checker; on success `pos` is past the value.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  Error Document() {
    SkipWs();
    if (Error err = Value(0, "looking for beginning of value")) return err;
    SkipWs();
    // One value has to fill the whole text, so "1 2" stops here.
    if (pos_ < s_.size()) return Bad("after top-level value");
    return {};
  }

  // Checks a string at pos_ (which holds the opening quote) and decodes it.
  Error String(std::string* decoded) {
    // `decoded` may be null, which checks the string without building it.
    ++pos_;
    while (true) {
      if (pos_ >= s_.size()) return Eof();
      // Read as unsigned; where char is signed, bytes from 0x80 up would be negative and fail the
      // control character test below.
      unsigned char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Bad("in string literal");
      if (c == '\\') {
        if (++pos_ >= s_.size()) return Eof();
        char e = s_[pos_];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            Put(decoded, e);
            ++pos_;
            continue;
          case 'b':
            Put(decoded, '\b');
            ++pos_;
            continue;
          case 'f':
            Put(decoded, '\f');
            ++pos_;
            continue;
          case 'n':
            Put(decoded, '\n');
            ++pos_;
            continue;
          case 'r':
            Put(decoded, '\r');
            ++pos_;
            continue;
          case 't':
            Put(decoded, '\t');
            ++pos_;
            continue;
          // The one escape that leaves the switch by break; the short ones continue the outer loop
          // directly.
          case 'u':
            break;
          default:
            return Bad("in string escape code");
        }
        unsigned int cp;
        if (Error err = Hex4(&cp)) return err;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          unsigned int low = 0;
          if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            size_t save = pos_;
            // Hex4 expects pos_ on the 'u', so only the backslash is stepped over.
            pos_ += 1;
            if (Error err = Hex4(&low)) return err;
            if (low < 0xdc00 || low > 0xdfff) {
              pos_ = save;
              low = 0;
            }
          }
          if (low == 0) return Error::New("unpaired surrogate in string escape");
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        } else if (cp >= 0xdc00 && cp <= 0xdfff) {
          return Error::New("unpaired surrogate in string escape");
        }
        if (decoded) AppendUtf8(decoded, cp);
        continue;
      }
      // A length of 0 marks bytes that are not valid UTF-8. A good sequence is copied whole, so
      // the loop resumes at the start of a character.
      size_t n = quorlane::Utf8SequenceLength(s_, pos_);
      if (n == 0) return Error::New("invalid UTF-8 in string literal");
      if (decoded) decoded->append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  void SkipWs() {
    while (pos_ < s_.size() && IsWs(s_[pos_])) ++pos_;
  }
  size_t pos() const { return pos_; }
  void set_pos(size_t p) { pos_ = p; }
  // `context` is the error wording for a byte that cannot start a value. What follows the value is
  // left to the caller, as Literal and Number stop where their own text ends.
  Error Value(int depth, const char* context) {
    if (pos_ >= s_.size()) return Eof();
    char c = s_[pos_];
    switch (c) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (c == '-' || IsDigit(c)) return Number();
        return Bad(context);
    }
  }

 private:
  static void Put(std::string* out, char c) {
    if (out) out->push_back(c);
  }
  Error Eof() const { return Error::New("unexpected end of JSON input"); }
  Error Bad(std::string_view context) const {
    return Error::New("invalid character " + QuoteChar(static_cast<unsigned char>(s_[pos_])) + " " +
                      std::string(context));
  }

  Error Hex4(unsigned int* cp) {
    ++pos_;  // past 'u'
    *cp = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (pos_ >= s_.size()) return Eof();
      if (!IsHex(s_[pos_])) return Bad("in \\u hexadecimal character escape");
      *cp = *cp * 16 + HexVal(s_[pos_]);
    }
    return {};
  }

  Error Object(int depth) {
    if (depth > kMaxDepth) return Error::New("exceeded max depth");
    ++pos_;
    SkipWs();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != '"') return Bad("looking for beginning of object key string");
      if (Error err = String(nullptr)) return err;
      SkipWs();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != ':') return Bad("after object key");
      ++pos_;
      SkipWs();
      if (Error err = Value(depth, "looking for beginning of value")) return err;
      SkipWs();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      if (s_[pos_] != ',') return Bad("after object key:value pair");
      ++pos_;
      // The loop now demands another key, so the trailing comma in {"a":1,} fails at the brace.
      SkipWs();
    }
  }

  Error Array(int depth) {
    if (depth > kMaxDepth) return Error::New("exceeded max depth");
    ++pos_;
    SkipWs();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      // A trailing comma as in [1,] fails here, because ']' cannot start a value.
      if (Error err = Value(depth, "looking for beginning of value")) return err;
      SkipWs();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      if (s_[pos_] != ',') return Bad("after array element");
      ++pos_;
      SkipWs();
    }
  }

  Error Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != word[i])
        return Bad("in literal " + std::string(word) + " (expecting " + QuoteChar(static_cast<unsigned char>(word[i])) +
                   ")");
    }
    return {};
  }

  Error Number() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Bad("in numeric literal");
    }
    // A leading zero ends the integer part: in "01" the 1 is left over and the caller rejects it.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Bad("after decimal point in numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Bad("in exponent of numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// End of the value that starts at `pos` in text already checked.
size_t SkipValue(std::string_view s, size_t pos) {
  // The depth count starts again at 0, so a value inside text that passed the full check cannot
  // reach the limit, and the error dropped below is empty.
  Checker c(s);
  c.set_pos(pos);
  (void)c.Value(0, "");
  return c.pos();
}

std::string FormatDouble(double f) {
  double a = std::fabs(f);
  // Zero is tested first because it is also below 1e-6 and would get an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double, so
  // 100.0 becomes "100".
  auto r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (exp) {
    size_t n = out.size();
    // to_chars pads the exponent to two digits: "1e-07" has its '0' at n - 2, and removing it
    // gives "1e-7". Positive exponents start at 21 here and have no padding.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

void EncodeTo(const nlohmann::json& v, std::string* out) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      *out += "null";
      return;
    case T::boolean:
      *out += v.get<bool>() ? "true" : "false";
      return;
    // Integers do not pass through double, which would lose digits above 2^53.
    case T::number_integer:
      *out += std::to_string(v.get<int64_t>());
      return;
    case T::number_unsigned:
      *out += std::to_string(v.get<uint64_t>());
      return;
    case T::number_float:
      *out += FormatDouble(v.get<double>());
      return;
    case T::string:
      *out += Quote(v.get_ref<const std::string&>());
      return;
    case T::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(',');
        first = false;
        EncodeTo(e, out);
      }
      out->push_back(']');
      return;
    }
    case T::object: {
      out->push_back('{');
      bool first = true;
      // nlohmann::json keeps members sorted by key, so the output order does not follow the order
      // of the parsed text.
      for (const auto& [k, e] : v.items()) {
        if (!first) out->push_back(',');
        first = false;
        *out += Quote(k);
        out->push_back(':');
        EncodeTo(e, out);
      }
      out->push_back('}');
      return;
    }
    default:
      *out += "null";
      return;
  }
}

Error TypeError(const nlohmann::json& v, std::string_view target) {
  return Error::New("json: cannot unmarshal " + std::string(KindName(v)) + " into " + std::string(target));
}

// Copies text while applying `edit` to its members; `c` is positioned at
// a value.
Error EditIn(Checker& c, std::string_view s, const MemberEditor& edit, std::string* out) {
  // The text must have passed Validate. That is why s[c.pos()] is read without an end test and the
  // checker's errors are ignored in this function.
  size_t start = c.pos();
  char ch = s[start];
  if (ch != '{' && ch != '[') {
    size_t end = SkipValue(s, start);
    out->append(s.substr(start, end - start));
    c.set_pos(end);
    return {};
  }
  char close = ch == '{' ? '}' : ']';
  out->push_back(ch);
  c.set_pos(start + 1);
  while (true) {
    size_t ws = c.pos();
    c.SkipWs();
    out->append(s.substr(ws, c.pos() - ws));
    if (s[c.pos()] == close) {
      out->push_back(close);
      c.set_pos(c.pos() + 1);
      return {};
    }
    if (s[c.pos()] == ',') {
      out->push_back(',');
      c.set_pos(c.pos() + 1);
      continue;
    }
    // Stays empty for array elements, which have no name; the recursive call below enters them so
    // that objects inside are edited too.
    MemberEdit change;
    if (ch == '{') {
      size_t kstart = c.pos();
      std::string name;
      (void)c.String(&name);
      // Includes the quotes. A replacement key goes in its place unchanged, so it must bring its
      // own quotes and escapes.
      std::string_view raw_name = s.substr(kstart, c.pos() - kstart);
      size_t rest = c.pos();
      c.SkipWs();  // white space, ':' and white space
      c.set_pos(c.pos() + 1);
      c.SkipWs();
      std::string_view separator = s.substr(rest, c.pos() - rest);
      std::string_view raw_value = s.substr(c.pos(), SkipValue(s, c.pos()) - c.pos());
      auto edited = edit(name, raw_name, raw_value);
      if (!edited.ok()) return edited.error();
      change = std::move(*edited);
      out->append(change.key.empty() ? raw_name : std::string_view(change.key));
      out->append(separator);
    }
    // A new value is inserted as given, and `edit` is not called for members inside it or inside
    // the value it replaces. An empty one means keep: the walk goes on into the old value.
    if (!change.value.empty()) {
      out->append(change.value);
      c.set_pos(SkipValue(s, c.pos()));
    } else if (Error err = EditIn(c, s, edit, out)) {
      return err;
    }
  }
}

}  // namespace

Error Validate(std::string_view text) { return Checker(text).Document(); }

Result<RawObject> ParseRawObject(std::string_view text) {
  if (Error err = Validate(text)) return err;
  Checker c(text);
  c.SkipWs();
  RawObject out;
  char first = text[c.pos()];
  // In checked text an 'n' here can only begin null, which counts as an empty object.
  if (first == 'n') return out;
  if (first != '{') {
    QL_ASSIGN_OR_RETURN(nlohmann::json v, ParseValue(text));
    return TypeError(v, "an object");
  }
  c.set_pos(c.pos() + 1);
  while (true) {
    c.SkipWs();
    if (text[c.pos()] == '}') break;
    if (text[c.pos()] == ',') {
      c.set_pos(c.pos() + 1);
      continue;
    }
    std::string key;
    (void)c.String(&key);
    c.SkipWs();
    c.set_pos(c.pos() + 1);
    c.SkipWs();
    size_t start = c.pos();
    size_t end = SkipValue(text, start);
    // Assignment lets the last of duplicate keys win: {"a":1,"a":2} keeps 2. Keys are stored
    // decoded, values as compact text.
    out[key] = Compact(text.substr(start, end - start));
    c.set_pos(end);
  }
  return out;
}

Result<nlohmann::json> ParseValue(std::string_view text) {
  // Checking first gives syntax errors the Checker's wording. The catch covers text that fits the
  // grammar but not the library, such as 1e999, which overflows a double.
  if (Error err = Validate(text)) return err;
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

Result<std::vector<nlohmann::json>> ParseObjectList(std::string_view text) {
  QL_ASSIGN_OR_RETURN(nlohmann::json v, ParseValue(text));
  std::vector<nlohmann::json> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return TypeError(v, "a list of objects");
  out.reserve(v.size());
  for (auto& e : v) {
    // Null entries pass and stay null in the list, so callers must expect them among the objects.
    if (!e.is_object() && !e.is_null()) return TypeError(e, "an object");
    out.push_back(std::move(e));
  }
  return out;
}

Result<nlohmann::json> ParseObject(std::string_view text) {
  QL_ASSIGN_OR_RETURN(nlohmann::json v, ParseValue(text));
  // A null document comes back as a null value, not as an empty object.
  if (!v.is_object() && !v.is_null()) return TypeError(v, "an object");
  return v;
}

std::string Encode(const nlohmann::json& value) {
  std::string out;
  EncodeTo(value, &out);
  return out;
}

std::string Encode(const std::vector<nlohmann::json>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    EncodeTo(list[i], &out);
  }
  out.push_back(']');
  return out;
}

std::string Encode(const RawObject& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, raw] : object) {
    if (!first) out.push_back(',');
    first = false;
    out += Quote(k);
    out.push_back(':');
    // Values are pasted as they are, so each must already be valid JSON text, as ParseRawObject
    // leaves it.
    out += raw;
  }
  out.push_back('}');
  return out;
}

std::string Quote(std::string_view text) { return "\"" + EscapeInner(text) + "\""; }

std::string EscapeInner(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  quorlane::json::AppendHtmlSafeEscaped(out, s);
  return out;
}

std::string Compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      // The escaped byte goes out together with its backslash, so that an escaped quote does not
      // end the string. In valid JSON a backslash has a byte after it.
      if (c == '\\') {
        out.push_back(c);
        out.push_back(s[++i]);
        continue;
      }
      if (c == '"') in_string = false;
      if (c == '<')
        out += "\\u003c";
      else if (c == '>')
        out += "\\u003e";
      else if (c == '&')
        out += "\\u0026";
      else if (s.substr(i, 3) == "\xe2\x80\xa8")
        out += "\\u2028", i += 2;
      else if (s.substr(i, 3) == "\xe2\x80\xa9")
        out += "\\u2029", i += 2;
      else
        out.push_back(c);
      continue;
    }
    if (IsWs(c)) continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

std::string Indent(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\')
        out.push_back(s[++i]);
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty pair stays together as {} or [] when nothing stands between the brackets, so
        // this layout relies on compact input.
        if (i + 1 < s.size() && (s[i + 1] == '}' || s[i + 1] == ']')) {
          out.push_back(s[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break, so the closing bracket lines up with the line
        // that opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        if (!IsWs(c)) out.push_back(c);
    }
  }
  return out;
}

Result<std::string> EditMembers(std::string_view text, const MemberEditor& edit) {
  if (Error err = Validate(text)) return err;
  Checker c(text);
  std::string out;
  out.reserve(text.size());
  size_t ws = c.pos();
  c.SkipWs();
  // EditIn must start on the value itself, so the white space before it is copied here and the
  // rest after the call.
  out.append(text.substr(ws, c.pos() - ws));
  if (Error err = EditIn(c, text, edit, &out)) return err;
  out.append(text.substr(c.pos()));
  return out;
}

Result<std::string> ReplaceMemberValues(std::string_view text, std::string_view key, std::string_view replacement) {
  return EditMembers(text, [&](std::string_view name, std::string_view, std::string_view) -> Result<MemberEdit> {
    if (name != key) return MemberEdit{};
    return MemberEdit{{}, std::string(replacement)};
  });
}

std::string_view KindName(const nlohmann::json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return "null";
}

}  // namespace corvane::jsontext
