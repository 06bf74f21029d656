// Feeds arbitrary text to the HTTP proxy's head and request parsers, one
// line at a time as the server reads them (the first byte chooses request
// or response): a head that parses is written out and read back to the same
// fields, and the CONNECT target and credential parsers never fail to give
// a host or an error. The forwarding's readers go over the same input: an
// absolute URL gives a server and an origin-form path, a chunk size line a
// bounded size, a head's framing a kind, and no hop-by-hop field survives
// their removal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/http/wire/codec.h"
#include "core/protocol/http/wire/forward_head.h"
#include "core/protocol/http/wire/head.h"

namespace httpproxy = quorlane::httpproxy;

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Parses the lines of a head up to the empty line; false when refused.
bool ParseHead(const std::vector<std::string_view>& lines, bool response, httpproxy::Head& head) {
  if (lines.empty() || httpproxy::ParseStartLine(lines[0], response, head)) return false;
  for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i)
    if (httpproxy::ParseHeaderField(lines[i], head)) return false;
  return true;
}

bool Same(const httpproxy::Head& a, const httpproxy::Head& b) {
  if (a.first != b.first || a.second != b.second || a.third != b.third || a.headers.size() != b.headers.size())
    return false;
  for (size_t i = 0; i < a.headers.size(); ++i)
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool response = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto lines = Lines(text);
  httpproxy::Head head;
  // Values with a carriage return cannot be written back as one line.
  if (ParseHead(lines, response, head) && text.find('\r') == std::string_view::npos) {
    const std::string written = head.Serialize();
    httpproxy::Head again;
    if (!ParseHead(Lines(written), response, again) || !Same(head, again)) std::abort();
  }
  if (!head.first.empty()) {
    (void)httpproxy::RequestFraming(head);
    (void)httpproxy::ResponseFraming(head, "GET");
    const bool upgrade = httpproxy::ConnectionHas(head, "upgrade");
    (void)upgrade;
    httpproxy::RemoveHopByHop(head);
    for (const char* name : {"Connection", "Proxy-Connection", "Proxy-Authorization", "Transfer-Encoding", "TE"})
      if (head.Has(name)) std::abort();
  }
  for (std::string_view line : lines) {
    auto addr = httpproxy::ParseAuthority(line, 80);
    if (addr && !addr->IsValid()) std::abort();
    auto credentials = httpproxy::ParseBasicCredentials(line);
    if (credentials && credentials->user.find(':') != std::string::npos) std::abort();
    auto target = httpproxy::ParseProxyTarget(line);
    if (target && (!target->destination.IsValid() || target->path.empty() || target->path.front() != '/' ||
                   target->path.find('#') != std::string::npos))
      std::abort();
    auto chunk = httpproxy::ParseChunkSize(line);
    if (chunk && *chunk >= (uint64_t{1} << 60)) std::abort();
  }
  return 0;
}
