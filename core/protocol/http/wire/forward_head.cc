/*
 * Derives from message heads where a forwarded request goes, which fields may travel on and where
 * each body ends. ForwardRequest frames the request before its head is rewritten, and Relay does
 * the same with the response; this order matters because RemoveHopByHop deletes the
 * Transfer-Encoding field that framing reads. Refusals go through Undelimited, which ties them to
 * ErrMalformedHead. The functions hold no state, and only RemoveHopByHop changes the head it is
 * given.
 */
#include "core/protocol/http/wire/forward_head.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "core/common/quote.h"
#include "core/protocol/http/wire/codec.h"

namespace quorlane::httpproxy {
namespace {

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for negative values other than EOF, which a plain
  // char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Calls `visit` with each comma-separated token of `value`, blanks trimmed.
template <typename F>
void ForEachToken(std::string_view value, F visit) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view token = TrimBlanks(value.substr(0, comma));
    // Empty list items are skipped, so "a, ,b" visits "a" and "b".
    if (!token.empty()) visit(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Whether any of the fields `name` lists `token`.
bool FieldsHaveToken(const Head& head, std::string_view name, std::string_view token) {
  bool found = false;
  for (const auto& h : head.headers)
    if (EqualFold(h.name, name)) ForEachToken(h.value, [&](std::string_view t) { found = found || EqualFold(t, token); });
  return found;
}

Error Undelimited(std::string text) { return Error::Annotated(std::move(text), ErrMalformedHead()); }

// The one Content-Length of `head`; nothing when it has none.
Result<std::optional<uint64_t>> ContentLength(const Head& head) {
  // Empty means that no field was seen, which differs from a length of 0: ResponseFraming reads to
  // the end of the stream for the former and expects no body for the latter.
  std::optional<uint64_t> length;
  for (const auto& h : head.headers) {
    if (!EqualFold(h.name, "Content-Length")) continue;
    std::string_view digits = TrimBlanks(h.value);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must fill the whole value, so "5, 5", "+5" and anything beyond 64 bits are
    // refused. Repeated fields pass only when their values are equal.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
      return Undelimited("malformed Content-Length");
    if (length && *length != value) return Undelimited("conflicting Content-Length fields");
    length = value;
  }
  return length;
}

// The transfer codings of `head` end in chunked; false when it has none.
// `other` is set when some coding is given but chunked does not end them.
bool EndsChunked(const Head& head, bool& other) {
  // Points into the header values of `head`, which stay unchanged during the scan. Several fields
  // count as one list in order: "gzip, chunked" ends in chunked, while "chunked, gzip" sets
  // `other`.
  std::string_view last;
  bool any = false;
  for (const auto& h : head.headers)
    if (EqualFold(h.name, "Transfer-Encoding"))
      ForEachToken(h.value, [&](std::string_view t) {
        last = t;
        any = true;
      });
  other = any && !EqualFold(last, "chunked");
  return any && !other;
}

}  // namespace

Result<ProxyTarget> ParseProxyTarget(std::string_view target) {
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return Undelimited("request without an absolute URL");
  ProxyTarget out;
  out.scheme = LowerAscii(target.substr(0, scheme_end));
  for (char c : out.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return Undelimited("request without an absolute URL");
  std::string_view rest = target.substr(scheme_end + 3);
  const size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  // The last "@" ends the user information, so an earlier one inside a password does not become
  // part of the host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return Undelimited("request without an absolute URL");
  for (unsigned char c : authority)
    if (c <= 0x20 || c == 0x7F) return Undelimited("malformed host in request URL");
  std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  // A fragment is not sent to the server.
  path = path.substr(0, path.find('#'));
  out.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  const uint16_t default_port = out.scheme == "https" || out.scheme == "wss" ? 443 : 80;
  auto destination = ParseAuthority(authority, default_port);
  if (!destination) return Undelimited("malformed host in request URL: " + destination.error().Text());
  out.authority = std::string(authority);
  out.destination = std::move(*destination);
  return out;
}

std::string HostField(std::string_view authority) {
  // The colon is part of the match, so "example.com:80" becomes "example.com" while
  // "example.com:8080" keeps its port.
  if (authority.ends_with(":80")) authority.remove_suffix(3);
  return std::string(authority);
}

void RemoveHopByHop(Head& head) {
  // Owned copies, collected before any removal: Remove changes the header list, so views into it
  // or a running loop over it could be left dangling.
  std::vector<std::string> named;
  for (const auto& h : head.headers)
    if (EqualFold(h.name, "Connection")) ForEachToken(h.value, [&](std::string_view t) { named.emplace_back(t); });
  for (const auto& name : named) head.Remove(name);
  for (std::string_view name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers",
                                "Transfer-Encoding", "Upgrade", "Connection"})
    head.Remove(name);
}

bool ConnectionHas(const Head& head, std::string_view token) { return FieldsHaveToken(head, "Connection", token); }

bool WantsKeepAlive(const Head& request) {
  // Without a Proxy-Connection field the answer is false, even for HTTP/1.1; "Connection:
  // keep-alive" alone is not enough.
  return request.third != "HTTP/1.0" && EqualFold(TrimBlanks(request.Get("Proxy-Connection")), "keep-alive");
}

Result<BodyFraming> RequestFraming(const Head& request) {
  bool other = false;
  if (EndsChunked(request, other)) return BodyFraming{BodyFraming::Kind::kChunked, 0};
  // A request body cannot be read to the end of the stream, as a response can, because the
  // client's connection must stay usable for the answer.
  if (other) return Undelimited("unsupported transfer coding");
  auto length = ContentLength(request);
  if (!length) return length.error();
  if (!*length || **length == 0) return BodyFraming{};
  return BodyFraming{BodyFraming::Kind::kLength, **length};
}

Result<BodyFraming> ResponseFraming(const Head& response, std::string_view method) {
  const int status = StatusCode(response);
  // This comes before any look at the fields: a response to HEAD may state a Content-Length
  // although no body follows, and waiting for those bytes would stall the relay.
  if (method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304) return BodyFraming{};
  bool other = false;
  if (EndsChunked(response, other)) return BodyFraming{BodyFraming::Kind::kChunked, 0};
  if (other) return BodyFraming{BodyFraming::Kind::kToEnd, 0};
  auto length = ContentLength(response);
  if (!length) return length.error();
  // Without a length, only the server closing its side marks the end; ServerHead asks for that
  // with "Connection: close".
  if (!*length) return BodyFraming{BodyFraming::Kind::kToEnd, 0};
  if (**length == 0) return BodyFraming{};
  return BodyFraming{BodyFraming::Kind::kLength, **length};
}

Result<uint64_t> ParseChunkSize(std::string_view line) {
  // Extensions after ";" are ignored: "1a3f;ext" is read as hexadecimal 1a3f, which is 6719 bytes.
  std::string_view digits = TrimBlanks(line.substr(0, line.find(';')));
  uint64_t value = 0;
  // Sixteen digits would overflow; fifteen are more than any body needs.
  if (digits.empty() || digits.size() > 15) return Undelimited("malformed chunk size");
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // Stopping early is an error, so "0x10" is refused: from_chars takes no prefix and stops at the
  // "x".
  if (ec != std::errc{} || end != digits.data() + digits.size()) return Undelimited("malformed chunk size");
  return value;
}

int StatusCode(const Head& response) {
  const std::string& code = response.second;
  // Checking for exactly three digits first means std::stoi cannot throw. The 0 returned otherwise
  // lies outside 100 to 199, so Receive takes such a head as the final response and not as an
  // interim one.
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoi(code);
}

}  // namespace quorlane::httpproxy
