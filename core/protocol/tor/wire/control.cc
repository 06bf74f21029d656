/*
 * Reads and writes the text of tor's control protocol, without doing any I/O. ReplyParser takes
 * raw bytes in pieces of any size: Feed cuts them into lines, TakeLine gathers lines into a Reply,
 * and Next hands out the finished ones in order. The free functions then turn a Reply into pairs,
 * a log event or a bootstrap status. QuoteValue and UnquoteValue convert single values, and the
 * pair and event parsers rely on the latter.
 */
#include "core/protocol/tor/wire/control.h"

#include <cctype>
#include <charconv>

namespace quorlane::tor {

namespace {

// Admits 0x21 to 0x7e without quote and backslash; a blank or a byte from 0x80 up makes QuoteValue
// add quotes.
bool IsPlainValueChar(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// The words of an event line as KEY=VALUE arguments (a bare word has an
// empty value; a quoted value may hold blanks).
std::vector<std::pair<std::string, std::string>> EventArguments(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '=') ++i;
    std::string key(text.substr(start, i - start));
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      if (i < text.size() && text[i] == '"') {
        size_t end = i + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        // An escape is stepped over as two bytes, so an escaped quote does not end the value, but
        // the step can pass the end of the text. An unclosed quote is cut at the last byte; it
        // then fails to unquote and is kept raw.
        end = std::min(end, text.size() - 1);
        auto unquoted = UnquoteValue(text.substr(i, end + 1 - i));
        value = unquoted ? *unquoted : std::string(text.substr(i, end + 1 - i));
        i = end + 1;
      } else {
        size_t vstart = i;
        while (i < text.size() && text[i] != ' ') ++i;
        value = text.substr(vstart, i - vstart);
      }
    }
    // The key is empty after trailing blanks or when a word begins with '='; such words are
    // dropped.
    if (!key.empty()) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

std::string Reply::Text() const {
  // Only the last line's text is used: status 250 with "OK" gives "250 OK", and with no text just
  // "250".
  std::string text = lines.empty() ? "" : lines.back().text;
  return std::to_string(status) + (text.empty() ? "" : " " + text);
}

Error ReplyParser::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      // Checked before appending, so an unfinished line cannot grow beyond kMaxLine however many
      // pieces it comes in.
      if (pending_.size() + bytes.size() > kMaxLine) return Error::New("control reply line too long");
      pending_.append(bytes);
      return {};
    }
    std::string_view piece = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    if (pending_.size() + piece.size() > kMaxLine) return Error::New("control reply line too long");
    // Used only for a line split between two calls; a whole line is parsed in place. It is
    // declared out here because `view` may point into it until TakeLine returns.
    std::string line;
    std::string_view view = piece;
    if (!pending_.empty()) {
      line = std::move(pending_);
      pending_.clear();
      line.append(piece);
      view = line;
    }
    // Done after joining, since the CR may have ended the previous piece and the LF begun this
    // one.
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    if (Error err = TakeLine(view)) return err;
  }
  return {};
}

Error ReplyParser::TakeLine(std::string_view line) {
  // The 2 stands for the line end already removed, so even a data block of empty lines reaches
  // kMaxReply.
  current_size_ += line.size() + 2;
  if (current_size_ > kMaxReply) return Error::New("control reply too long");
  // Inside a data block lines carry no status. "..x" is stored as ".x", and a lone "." closes the
  // block but not the reply, which still needs its final status line.
  if (in_data_) {
    if (line == ".") {
      in_data_ = false;
      return {};
    }
    if (line.substr(0, 1) == ".") line.remove_prefix(1);  // a dot-escaped line
    std::string& data = current_.lines.back().data;
    data.append(line);
    data.push_back('\n');
    return {};
  }
  if (line.size() < 4) return Error::New("malformed control reply line");
  int status = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + 3, status);
  // All three characters must be digits: "25x" stops early, and "-12" and "099" parse but fall
  // below 100.
  if (ec != std::errc() || end != line.data() + 3 || status < 100) return Error::New("malformed control reply status");
  char separator = line[3];
  if (separator != ' ' && separator != '-' && separator != '+') return Error::New("malformed control reply line");
  current_.lines.push_back({status, separator, std::string(line.substr(4)), {}});
  // '+' opens a data block, '-' just adds a line, and a blank finishes the reply with that last
  // line's status. "250-a=1" then "250 OK" gives one reply of two lines.
  if (separator == '+') {
    in_data_ = true;
  } else if (separator == ' ') {
    current_.status = status;
    done_.push_back(std::move(current_));
    current_ = Reply();
    current_size_ = 0;
  }
  return {};
}

// Takes replies by index and clears the storage once all are taken, so Feed may add more between
// calls. Nothing returned means more bytes are needed.
std::optional<Reply> ReplyParser::Next() {
  if (next_ >= done_.size()) {
    done_.clear();
    next_ = 0;
    return std::nullopt;
  }
  return std::move(done_[next_++]);
}

Result<std::vector<std::pair<std::string, std::string>>> ReplyPairs(const Reply& reply) {
  if (!reply.Ok()) return Error::New(reply.Text());
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < reply.lines.size(); ++i) {
    const ReplyLine& line = reply.lines[i];
    // The closing "OK" is no pair; it is skipped only as the last line, so a key of that name
    // elsewhere is kept.
    if (i + 1 == reply.lines.size() && line.separator == ' ' && line.text == "OK") break;
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c".
    size_t eq = line.text.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(line.text, "");  // a key without a value
      continue;
    }
    std::string key = line.text.substr(0, eq);
    std::string_view value = std::string_view(line.text).substr(eq + 1);
    if (line.separator == '+') {
      std::string data = line.data;
      // TakeLine ends each data line with a newline, so one is removed to leave newlines only
      // between lines.
      if (!data.empty() && data.back() == '\n') data.pop_back();
      out.emplace_back(std::move(key), std::move(data));
    } else if (auto unquoted = UnquoteValue(value); unquoted) {
      out.emplace_back(std::move(key), std::move(*unquoted));
    } else {
      // A value that is not quoted, or not properly, is kept as it was sent.
      out.emplace_back(std::move(key), std::string(value));
    }
  }
  return out;
}

std::optional<LogEvent> ParseLogEvent(const Reply& reply) {
  if (!reply.IsEvent() || reply.lines.empty()) return std::nullopt;
  const ReplyLine& first = reply.lines.front();
  std::string_view text = first.text;
  size_t blank = text.find(' ');
  // Without a blank this takes the whole text, so a bare severity still counts and gives an empty
  // message.
  std::string severity(text.substr(0, blank));
  if (severity != "DEBUG" && severity != "INFO" && severity != "NOTICE" && severity != "WARN" && severity != "ERR")
    return std::nullopt;
  if (first.separator == '+') {
    std::string message = first.data;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return LogEvent{std::move(severity), std::move(message)};
  }
  return LogEvent{std::move(severity), blank == std::string_view::npos ? "" : std::string(text.substr(blank + 1))};
}

std::optional<BootstrapStatus> ParseBootstrap(const Reply& reply) {
  if (!reply.IsEvent() || reply.lines.empty()) return std::nullopt;
  auto words = EventArguments(reply.lines.front().text);
  // The first three words are fixed by position: "STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=80"
  // gives severity NOTICE and progress 80.
  if (words.size() < 3 || words[0].first != "STATUS_CLIENT" || words[2].first != "BOOTSTRAP") return std::nullopt;
  BootstrapStatus status;
  status.severity = words[1].first;
  for (size_t i = 3; i < words.size(); ++i) {
    if (words[i].first == "PROGRESS") {
      auto& v = words[i].second;
      // On text that is no number, from_chars leaves `progress` unchanged.
      std::from_chars(v.data(), v.data() + v.size(), status.progress);
    } else if (words[i].first == "WARNING") {
      status.warning = words[i].second;
    }
  }
  return status;
}

bool IsKeyword(std::string_view key) {
  // Needed because the loop alone would accept an empty key.
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

// Wider than IsKeyword, to admit names such as "net/listeners/socks".
bool IsKeywordPath(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (!std::isalnum(c) && c != '_' && c != '/' && c != '-' && c != '.') return false;
  return true;
}

std::string QuoteValue(std::string_view value) {
  // An empty value counts as not plain, so it is written as a pair of quotes instead of vanishing.
  bool plain = !value.empty();
  for (unsigned char c : value)
    if (!IsPlainValueChar(c)) plain = false;
  if (plain) return std::string(value);
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      // A raw line end would cut the command in the middle of the value.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Always three digits, so that a digit following in the value is not read as part of the
          // escape. 0x1b is 0, 3, 3, written \033.
          char octal[5] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7)), 0};
          out += octal;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

// Undoes QuoteValue. The input must be exactly one quoted value from its first byte to its last.
Result<std::string> UnquoteValue(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"') return Error::New("not a quoted value");
  std::string out;
  size_t i = 1;
  for (; i < quoted.size() && quoted[i] != '"'; ++i) {
    char c = quoted[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= quoted.size()) return Error::New("unterminated escape");
    char e = quoted[i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        int v = 0, digits = 0;
        while (digits < 3 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7') {
          v = v * 8 + (quoted[i] - '0');
          ++i, ++digits;
        }
        // The digit loop stops one past the last digit and the outer loop will advance again, so
        // step back.
        --i;
        // Three octal digits reach 511 (\777), which does not fit a byte; \101 is 65, the letter
        // A.
        if (v > 255) return Error::New("bad octal escape");
        out += char(v);
        break;
      }
      default: out += e;  // \" \\ and any other escaped character
    }
  }
  if (i >= quoted.size()) return Error::New("unterminated quoted value");
  // `i` is at the closing quote, which must be the last byte: "a"b is refused.
  if (i + 1 != quoted.size()) return Error::New("bytes after a quoted value");
  return out;
}

}  // namespace quorlane::tor
