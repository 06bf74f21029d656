// HTTP/1.1 message heads as the HTTP-based transports read them: the end
// of a head in a byte stream, a request or response head parsed from it,
// and the few header rules (canonical names, first value, token lists)
// the transports check.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/result.h"

namespace quorlane::v2ray::http1 {

// The longest request head a server reads.
inline constexpr size_t kMaxRequestHead = 1 << 20;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string method;
  std::string target;  // as sent: escaped path and query
  std::string path;    // the target's path, percent-decoded
  std::string query;   // after "?", without it
  std::string version;
  HeaderList headers;
};

struct ResponseHead {
  int status = 0;
  std::string reason;
  HeaderList headers;
};

// The size of the head (its blank line included) at the start of `data`,
// or 0 while the blank line has not arrived.
size_t FindHeadEnd(std::span<const std::byte> data);

Result<RequestHead> ParseRequestHead(std::string_view head);
Result<ResponseHead> ParseResponseHead(std::string_view head);

// The first value of the header `name` (matched ignoring case), if any.
std::optional<std::string_view> FirstValue(const HeaderList& headers, std::string_view name);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Whether a comma-separated value holds `token` (ignoring case).
bool HasToken(std::string_view value, std::string_view token);
// The first letter and every letter after a hyphen upper case, the rest lower.
std::string CanonicalName(std::string_view name);

// Percent-decodes a path; an escape that is not two hex digits fails.
Result<std::string> UnescapePath(std::string_view path);
// Escapes what a path cannot carry as it stands ("?", "#", blanks, controls
// and bytes above 0x7E); escapes already present stay.
std::string EscapePath(std::string_view path);
// A configured path as a request path: escapes checked ("parse path") and
// "/" put in front when missing.
Result<std::string> RequestPath(std::string_view configured);

const char* ReasonPhrase(int status);

}  // namespace quorlane::v2ray::http1
