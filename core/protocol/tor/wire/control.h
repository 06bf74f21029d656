// The Tor control protocol's text forms: replies read from tor (status
// lines, data blocks, asynchronous events) and the keywords and quoted
// values written to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/result.h"

namespace quorlane::tor {

// One line of a reply: "250-text", "250 text", or "250+text" followed by a
// data block, kept in `data` with its dot-escapes removed.
struct ReplyLine {
  int status = 0;
  char separator = ' ';
  std::string text;
  std::string data;
};

struct Reply {
  // The final line's status: 250 for success, 650 for an event.
  int status = 0;
  std::vector<ReplyLine> lines;
  bool IsEvent() const { return status == 650; }
  bool Ok() const { return status >= 200 && status < 300; }
  // "status text" of the final line, as an error reads.
  std::string Text() const;
};

// Reads replies from the bytes tor sends, in pieces of any size. Lines and
// data blocks are bounded, so a peer cannot make it hold without limit.
class ReplyParser {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  static constexpr size_t kMaxReply = 1024 * 1024;

  // Takes more bytes; an error when they break the protocol (the parser
  // is then of no further use).
  Error Feed(std::string_view bytes);
  // The next complete reply, in order.
  std::optional<Reply> Next();

 private:
  Error TakeLine(std::string_view line);

  std::string pending_;  // bytes of a line not complete yet
  Reply current_;
  size_t current_size_ = 0;
  bool in_data_ = false;
  std::vector<Reply> done_;
  size_t next_ = 0;
};

// The "key=value" pairs of a GETINFO or GETCONF reply, in order: from the
// reply's lines ("key=value", a quoted value unquoted) and data blocks
// ("key=" then the block). The final "OK" line is not a pair.
Result<std::vector<std::pair<std::string, std::string>>> ReplyPairs(const Reply& reply);

// An asynchronous log event ("650 NOTICE text", or a data block after
// "650+NOTICE"): its severity and message.
struct LogEvent {
  std::string severity;
  std::string message;
};
std::optional<LogEvent> ParseLogEvent(const Reply& reply);

// A "STATUS_CLIENT" event's bootstrap status, when the event is one.
struct BootstrapStatus {
  std::string severity;  // "NOTICE", "WARN", "ERR"
  int progress = 0;
  std::string warning;  // the WARNING argument, when given
};
std::optional<BootstrapStatus> ParseBootstrap(const Reply& reply);

// Whether `key` can be sent as a configuration keyword: letters, digits
// and underscores only, so that no text of it can end the command.
bool IsKeyword(std::string_view key);
// The same for GETINFO keys, which may also hold '/', '-' and '.'.
bool IsKeywordPath(std::string_view key);

// A value as a command argument: unchanged when it is a plain word, else
// in double quotes with backslash, quote and control characters escaped,
// so that line breaks and blanks stay inside the one value.
std::string QuoteValue(std::string_view value);
// Reverses QuoteValue for a value that starts with a double quote; the
// bytes after the closing quote are refused.
Result<std::string> UnquoteValue(std::string_view quoted);

}  // namespace quorlane::tor
