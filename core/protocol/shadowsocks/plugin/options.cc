/*
 * Splits option text into keys and values by scanning to the next unescaped separator, copying the
 * text with its escapes removed, and resuming right after that separator.
 */
#include "core/protocol/shadowsocks/plugin/options.h"

#include "core/common/error.h"
#include "core/common/quote.h"

namespace quorlane::sip003 {
namespace {

struct Scan {
  size_t stop;  // position of the terminator, or the text's size
  std::string text;
};

// Reads up to the first unescaped character of `terminators`.
Result<Scan> IndexUnescaped(std::string_view text, std::string_view terminators) {
  Scan scan;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (terminators.find(c) != std::string_view::npos) break;
    // The character after a backslash is copied without the terminator test, so `path=a\;b` gives
    // the value `a;b`.
    if (c == '\\') {
      if (++i == text.size()) return Error::New("nothing following final escape in " + Quote(text));
      c = text[i];
    }
    scan.text += c;
  }
  scan.stop = i;
  return scan;
}

}  // namespace

std::optional<std::string> Args::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

Result<Args> ParsePluginOptions(std::string_view text) {
  Args args;
  size_t i = 0;
  while (i < text.size()) {
    auto key = IndexUnescaped(text.substr(i), "=;");
    if (!key) return key.error();
    if (key->text.empty()) return Error::New("empty key in \"\"");
    // `stop` counts the raw input, backslashes included, so it and not the length of `text` moves
    // `i`: for `a\=b=1` the key is `a=b`, but `stop` is 4.
    i += key->stop;
    std::string value = "1";
    if (i < text.size() && text[i] == '=') {
      ++i;
      auto scanned = IndexUnescaped(text.substr(i), ";");
      if (!scanned) return scanned.error();
      value = std::move(scanned->text);
      i += scanned->stop;
    }
    args.Add(std::move(key->text), std::move(value));
    if (i < text.size()) ++i;  // the ";"
  }
  return args;
}

}  // namespace quorlane::sip003
