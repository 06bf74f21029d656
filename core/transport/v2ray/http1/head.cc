/*
 * Turns the raw bytes of an HTTP/1.x head into checked structures and supplies the path and header
 * helpers used around them. A caller finds the end of the head with FindHeadEnd and passes that
 * prefix to one of the two head parsers, which check the start line and leave the remaining lines
 * to ParseHeaders. Failures come back as the error of a Result, and the parsed structures own
 * copies of their strings. Nothing is remembered between calls.
 */
#include "core/transport/v2ray/http1/head.h"

#include <algorithm>
#include <cstring>

namespace quorlane::v2ray::http1 {
namespace {

// Maps ASCII letters only, so the result does not depend on the process locale; bytes from 0x80 up
// pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the terminating NUL of the string it searches, so without the second test
  // a '\0' byte would count as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives 0 to 15, or -1 for any other character; 'b' and 'B' both give 11. Test for a negative
// result before combining digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Splits the lines after the start line into headers; "\r\n" ends each.
Result<HeaderList> ParseHeaders(std::string_view rest) {
  HeaderList headers;
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    // A line that lacks its "\r\n" is an error and not a last header, so a cut-off head fails.
    if (eol == std::string_view::npos) return Error::New("malformed HTTP header line");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    // The blank line ends the headers; input behind it is ignored.
    if (line.empty()) break;
    size_t colon = line.find(':');
    // The first colon splits the line, so a value may hold more of them, as in "Host: a:80". A
    // colon at index 0 would mean an empty name.
    if (colon == 0 || colon == std::string_view::npos) return Error::New("malformed HTTP header line");
    std::string_view name = line.substr(0, colon);
    // A blank is not a token character, so "Host : a" fails here.
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return Error::New("malformed HTTP header name");
    std::string_view value = Trim(line.substr(colon + 1));
    // Tabs inside a value are allowed, and so are bytes from 0x80 up. The cast matters where char
    // is signed: those bytes would otherwise be negative and count as controls.
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
        return Error::New("malformed HTTP header value");
    // Repeated names stay separate entries in order of arrival, which is what FirstValue relies
    // on.
    headers.emplace_back(std::string(name), std::string(value));
  }
  return headers;
}

}  // namespace

size_t FindHeadEnd(std::span<const std::byte> data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  size_t at = s.find("\r\n\r\n");
  // The 4 covers the two line ends: "GET / HTTP/1.1\r\n\r\n" is found at 14 and gives 18. A real
  // end is thus at least 4, which leaves 0 free for "not yet".
  return at == std::string_view::npos ? 0 : at + 4;
}

Result<RequestHead> ParseRequestHead(std::string_view head) {
  size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return Error::New("malformed HTTP request");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The line must hold exactly two spaces, so "GET /a b HTTP/1.1" is refused instead of being
  // split at a guess.
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return Error::New("malformed HTTP request " + std::string(line.substr(0, 64)));
  RequestHead req;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), IsTokenChar))
    return Error::New("invalid method");
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return Error::New("malformed HTTP version");
  // CONNECT names an authority ("host:port") instead of a path.
  const bool authority_form = req.method == "CONNECT";
  if (req.target.empty() || (req.target.front() != '/' && !authority_form))
    return Error::New("invalid request target");
  for (char c : req.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Error::New("invalid request target");
  // An authority has no path or query to split off, so both stay empty. A CONNECT whose target
  // starts with '/' goes on like any other request.
  if (authority_form && req.target.front() != '/') {
    auto headers = ParseHeaders(head.substr(eol + 2));
    if (!headers) return headers.error();
    req.headers = std::move(*headers);
    return req;
  }
  std::string_view target = req.target;
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path: "/a%3Fb?x=1"
  // gives the path "/a?b" and the query "x=1".
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    req.query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  auto path = UnescapePath(target);
  if (!path) return path.error();
  req.path = std::move(*path);
  auto headers = ParseHeaders(head.substr(eol + 2));
  if (!headers) return headers.error();
  req.headers = std::move(*headers);
  return req;
}

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return Error::New("malformed HTTP response");
  std::string_view line = head.substr(0, eol);
  // Twelve is the shortest usable line: the version fills indexes 0 to 7, the space is at 8 and
  // the status at 9 to 11. The size test must come before line[8] is read.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
    return Error::New("malformed HTTP response " + std::string(line.substr(0, 64)));
  ResponseHead res;
  for (int i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return Error::New("malformed HTTP status code");
    res.status = res.status * 10 + (line[i] - '0');
  }
  if (line.size() > 12) {
    // A fourth digit is refused here. A line that ends right after the status is accepted and
    // leaves the reason empty.
    if (line[12] != ' ') return Error::New("malformed HTTP status code");
    res.reason = line.substr(13);
  }
  auto headers = ParseHeaders(head.substr(eol + 2));
  if (!headers) return headers.error();
  res.headers = std::move(*headers);
  return res;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The returned view points into `headers`, so it is valid only while that list lives unchanged.
std::optional<std::string_view> FirstValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    // On the last item `comma` is npos and substr takes the rest. Whole items are compared:
    // "keep-alive, Upgrade" holds "upgrade", but "upgrade2" does not.
    if (EqualsIgnoreCase(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Only a hyphen makes the next letter upper case, so "content-tYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

Result<std::string> UnescapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // A digit past the end counts as -1, so a trailing "%4" fails just as "%zz" does.
    int hi = i + 1 < path.size() ? HexValue(path[i + 1]) : -1;
    int lo = i + 2 < path.size() ? HexValue(path[i + 2]) : -1;
    if (hi < 0 || lo < 0)
      return Error::New("invalid URL escape \"" + std::string(path.substr(i, std::min<size_t>(3, path.size() - i))) +
                        "\"");
    // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Decoding is a single pass: "%2541" becomes "%41"
    // and no further.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that for bytes from 0x80 up the shift below gives an index of 8 to 15 and not a
    // negative one.
    auto c = static_cast<unsigned char>(ch);
    // '%' is not in this list, which is why existing escapes survive: "a%20b c" becomes
    // "a%20b%20c". A stray '%' would pass too, so RequestPath checks the escapes first.
    if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' || c == '`' ||
        c == '{' || c == '}' || c == '^' || c == '|' || c == '\\') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Result<std::string> RequestPath(std::string_view configured) {
  // Decoded only to check the escapes. The result is built from the configured text, so a "%2F" is
  // sent as written and does not turn into a separator.
  auto decoded = UnescapePath(configured);
  if (!decoded) return Wrap("parse path", decoded.error());
  std::string path = EscapePath(configured);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

}  // namespace quorlane::v2ray::http1
