// Feeds arbitrary bytes, cut at the first byte's value, to the Tor control
// reply reader, and every reply it yields to the pair, event and bootstrap
// readers. Nothing may read out of bounds or grow past the reader's limits;
// a value read back through UnquoteValue(QuoteValue(v)) is v again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/protocol/tor/wire/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = size_t(data[0] % 64) + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  quorlane::tor::ReplyParser parser;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (parser.Feed(bytes.substr(at, piece))) return 0;
    while (auto reply = parser.Next()) {
      size_t total = 0;
      for (const auto& line : reply->lines) total += line.text.size() + line.data.size();
      if (total > quorlane::tor::ReplyParser::kMaxReply) std::abort();
      if (auto pairs = quorlane::tor::ReplyPairs(*reply); pairs.ok())
        for (const auto& [key, value] : *pairs) {
          auto back = quorlane::tor::UnquoteValue(quorlane::tor::QuoteValue(value));
          if (back.ok() ? *back != value : !value.empty() && quorlane::tor::QuoteValue(value) != value) std::abort();
        }
      (void)quorlane::tor::ParseLogEvent(*reply);
      (void)quorlane::tor::ParseBootstrap(*reply);
    }
  }
  return 0;
}
