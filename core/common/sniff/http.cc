// The HTTP/1.x sniffer: reads a request head (request line, header fields,
// empty line) and takes the host the request is for, without its port.
#include <boost/asio/ip/address.hpp>
#include <string>

#include "core/common/error.h"
#include "core/common/sniff/errors.h"
#include "core/common/sniff/sniffer.h"

namespace quorlane::sniff {
namespace {

constexpr size_t kLineLimit = 16384;

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool IsTargetChar(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; }

// "HTTP/d.d"
bool IsVersion(std::string_view v) {
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' && v[6] == '.' && v[7] >= '0' &&
         v[7] <= '9';
}

// Whether `line`, which has no line feed yet, can still become a request
// line: a method token, then a target, then the start of a version.
bool CouldBeRequestLine(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return line.empty() || IsToken(line);
  if (!IsToken(line.substr(0, sp))) return false;
  std::string_view rest = line.substr(sp + 1);
  size_t sp2 = rest.find(' ');
  std::string_view target = rest.substr(0, sp2);
  for (char c : target)
    if (!IsTargetChar(c)) return false;
  if (sp2 == std::string_view::npos) return true;
  std::string_view version = rest.substr(sp2 + 1);
  if (!version.empty() && version.back() == '\r') version.remove_suffix(1);
  return version.size() <= 8 && version.find(' ') == std::string_view::npos &&
         std::string_view("HTTP/").substr(0, version.size()) == version.substr(0, 5);
}

Error Malformed(std::string_view what, std::string_view line) {
  return Error::New(std::string(what) + " \"" + std::string(line.substr(0, 64)) + "\"");
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The authority of an absolute target ("http://host:port/path"), or of a
// CONNECT target ("host:port"); empty for a path.
std::string_view TargetHost(std::string_view method, std::string_view target) {
  if (method == "CONNECT" && !target.empty() && target.front() != '/') return target;
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || target.front() == '/') return {};
  std::string_view rest = target.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  return at == std::string_view::npos ? rest : rest.substr(at + 1);
}

// The host of "host", "host:port", "[v6]" or "[v6]:port"; IP addresses in
// their canonical text form.
std::string HostWithoutPort(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos) name = host.substr(1, close - 1);
  } else if (size_t colon = host.find(':');
             colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    name = host.substr(0, colon);
  }
  bool address_chars = !name.empty() && name.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
  if (!address_chars) return std::string(name);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(name), ec);
  if (!ec) return address.to_string();
  return std::string(name);
}

}  // namespace

Error HTTPHost(const Context&, Findings& found, StreamReader reader) {
  std::string scratch;
  bool complete;
  std::string_view line = reader.ReadLine(kLineLimit, scratch, complete);
  if (!complete) {
    // The request line has not ended; wait only while it still could be one.
    if (line.size() < kLineLimit && CouldBeRequestLine(line)) return NeedMoreData(ErrUnexpectedEOF());
    return Malformed("malformed HTTP request", line);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp = line.find(' ');
  size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
  if (sp2 == std::string_view::npos) return Malformed("malformed HTTP request", line);
  std::string_view method = line.substr(0, sp);
  std::string_view target = line.substr(sp + 1, sp2 - sp - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return Malformed("invalid method", method);
  if (!IsVersion(version)) return Malformed("malformed HTTP version", version);
  if (target.empty()) return Malformed("malformed HTTP request", line);
  for (char c : target)
    if (!IsTargetChar(c)) return Malformed("invalid request URI", target);
  std::string host(TargetHost(method, target));

  // Header fields up to the empty line; the first Host field counts.
  bool host_seen = false;
  std::string field_scratch;
  for (bool first = true;; first = false) {
    std::string_view field = reader.ReadLine(kLineLimit, field_scratch, complete);
    if (!complete) return NeedMoreData(ErrUnexpectedEOF());
    if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
    if (field.empty()) break;
    if (field.front() == ' ' || field.front() == '\t') {
      if (first) return Malformed("malformed MIME header initial line:", field);
      continue;  // a folded continuation of the previous field
    }
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon)))
      return Malformed("malformed MIME header line:", field);
    if (!EqualsNoCase(field.substr(0, colon), "Host")) continue;
    if (host_seen) return Error::New("too many Host headers");
    host_seen = true;
    if (host.empty()) host = TrimSpace(field.substr(colon + 1));
  }
  found.protocol = kProtocolHTTP;
  found.domain = HostWithoutPort(host);
  return {};
}

}  // namespace quorlane::sniff
