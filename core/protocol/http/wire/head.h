// HTTP/1.x message heads as the proxy server and the CONNECT client read
// and write them: the start line and the header fields, bounded in size.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/network/buffered_conn.h"

namespace quorlane::httpproxy {

// At most this many header fields; each line fits the reader's buffer.
inline constexpr size_t kMaxHeaderFields = 100;

// The kinds of head the parsers refuse, which a server answers with a
// status of their own: a start line or header field that is not HTTP, and
// more than kMaxHeaderFields fields (a line longer than the reader's buffer
// is network::ErrLineTooLong()).
const Error& ErrMalformedHead();
const Error& ErrTooManyFields();

struct Header {
  std::string name;
  std::string value;
};

struct Head {
  // Request: method, target, version ("HTTP/1.1"). Response: version,
  // status code text, reason.
  std::string first, second, third;
  std::vector<Header> headers;

  // The first value of `name` (any letter case); empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Remove(std::string_view name);
  void Set(std::string name, std::string value);
  // The whole head with the ending empty line.
  std::string Serialize() const;
};

// The start line (without its line end) into `head`: three parts, a
// response's reason may be empty or hold blanks.
Error ParseStartLine(std::string_view line, bool response, Head& head);
// One header field line (without its line end) appended to `head`.
Error ParseHeaderField(std::string_view line, Head& head);

// Reads a head line by line with the two parsers above; each line must fit
// the connection's read-ahead buffer.
network::Task<Result<Head>> ReadHead(network::BufferedConn& conn, bool response);

// "HTTP/x.y" as its two digits; false when malformed.
bool ParseVersion(std::string_view text, int& major, int& minor);

bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimBlanks(std::string_view text);

}  // namespace quorlane::httpproxy
