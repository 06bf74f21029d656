/*
 * Turns the lines of an HTTP/1.x head into a Head and back into text. ReadHead takes lines from
 * the connection, gives the first to ParseStartLine and the later ones to ParseHeaderField, and
 * stops at the first empty line. The parsers write straight into the caller's Head, so a refused
 * start line can leave it partly filled; ReadHead then returns the error alone. Field names keep
 * their spelling, and lookups ignore letter case.
 */
#include "core/protocol/http/wire/head.h"

#include <algorithm>
#include <utility>

namespace quorlane::httpproxy {
namespace {

// The result still matches ErrMalformedHead() through Is(), which is how HandleConnection picks
// its 400 reply.
Error Malformed(std::string text) { return Error::Annotated(std::move(text), ErrMalformedHead()); }

}  // namespace

const Error& ErrMalformedHead() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("malformed HTTP head"));
  return e;
}

const Error& ErrTooManyFields() {
  static const Error& e = *new Error(Error::New("too many HTTP header fields"));
  return e;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, so bytes above 127 must pass through
           // unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The view points into the stored field and dangles once Set or Remove changes the list. An absent
// field and an empty value look the same here; Has tells them apart.
std::string_view Head::Get(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.name, name)) return h.value;
  return {};
}

bool Head::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return EqualFold(h.name, name); });
}

void Head::Remove(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.name, name); });
}

void Head::Set(std::string name, std::string value) {
  // Repeated fields of this name collapse into one, placed last. This must come before the next
  // line, which moves `name` away.
  Remove(name);
  headers.push_back({std::move(name), std::move(value)});
}

std::string Head::Serialize() const {
  std::string out = first + " " + second + " " + third + "\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  return out;
}

bool ParseVersion(std::string_view text, int& major, int& minor) {
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
  if (text[5] < '0' || text[5] > '9' || text[7] < '0' || text[7] > '9') return false;
  major = text[5] - '0';
  minor = text[7] - '0';
  return true;
}

Error ParseStartLine(std::string_view start, bool response, Head& head) {
  size_t a = start.find(' ');
  // "HTTP/1.1 404 Not Found" gives a = 8 and b = 12, so the reason keeps its blank. "HTTP/1.1 200"
  // has no second blank, which only a response may lack.
  size_t b = a == std::string_view::npos ? a : start.find(' ', a + 1);
  if (a == std::string_view::npos || (b == std::string_view::npos && !response))
    return Malformed("malformed HTTP start line");
  head.first = start.substr(0, a);
  if (b == std::string_view::npos) {
    head.second = start.substr(a + 1);
    head.third.clear();
  } else {
    head.second = start.substr(a + 1, b - a - 1);
    head.third = start.substr(b + 1);
  }
  int major = 0, minor = 0;
  if (!ParseVersion(response ? head.first : head.third, major, minor) || head.first.empty() || head.second.empty())
    return Malformed("malformed HTTP start line");
  return {};
}

Error ParseHeaderField(std::string_view field, Head& head) {
  // Checked before the field is parsed, so field 101 gets this error even when it is malformed
  // too.
  if (head.headers.size() >= kMaxHeaderFields) return ErrTooManyFields();
  size_t colon = field.find(':');
  if (colon == 0 || colon == std::string_view::npos) return Malformed("malformed HTTP header field");
  std::string_view name = field.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) return Malformed("malformed HTTP header field");
  // Only the first colon splits: "Host: a:80" becomes "Host" and "a:80".
  head.headers.push_back({std::string(name), std::string(TrimBlanks(field.substr(colon + 1)))});
  return {};
}

network::Task<Result<Head>> ReadHead(network::BufferedConn& conn, bool response) {
  auto line = co_await conn.ReadLine();
  if (!line) co_return line.error();
  Head head;
  if (Error err = ParseStartLine(*line, response, head)) co_return err;
  for (;;) {
    auto field = co_await conn.ReadLine();
    if (!field) co_return field.error();
    if (field->empty()) break;
    if (Error err = ParseHeaderField(*field, head)) co_return err;
  }
  co_return head;
}

}  // namespace quorlane::httpproxy
