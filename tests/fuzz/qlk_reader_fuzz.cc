// Feeds arbitrary bytes to the binary rule-set reader, both as a whole file
// and as the body of a well-formed header, and looks names and addresses
// up in whatever it read: the reader must fail cleanly on any input, never
// allocate by the counts in the data, and the sets it builds must answer
// without reading outside their arrays.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/route/qlk/matchers.h"
#include "core/route/qlk/reader.h"

namespace {

void Probe(const quorlane::option::HeadlessRule& rule, int depth = 0) {
  if (depth > 100) return;
  for (const auto& sub : rule.logical_options.rules) Probe(sub, depth + 1);
  const auto& r = rule.default_options;
  const char* names[] = {"", "a", "example.com", "www.example.com", "xn--fiqs8s", "a.b.c.d.e.f.g"};
  for (const char* name : names) {
    if (r.DomainMatcher) r.DomainMatcher->MatchDomain(name);
    if (r.AdGuardDomainMatcher) r.AdGuardDomainMatcher->MatchAdGuard(name);
  }
  for (const char* addr : {"0.0.0.0", "1.2.3.4", "255.255.255.255", "::", "2001:db8::1", "::ffff:1.2.3.4"}) {
    auto a = boost::asio::ip::make_address(addr);
    if (r.IPSet) r.IPSet->Contains(a);
    if (r.SourceIPSet) r.SourceIPSet->Contains(a);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto file = quorlane::qlk::Read(in))
    for (const auto& rule : file->rules) Probe(rule);
  // The same bytes as the inflated body, so the fuzzer reaches the rule
  // records without having to produce valid deflate data.
  std::vector<uint8_t> wrapped{'Q', 'L', 'K', 1};
  uLongf packed_size = compressBound(size);
  wrapped.resize(4 + packed_size);
  if (compress2(wrapped.data() + 4, &packed_size, data, size, 1) != Z_OK) return 0;
  wrapped.resize(4 + packed_size);
  if (auto file = quorlane::qlk::Read(wrapped))
    for (const auto& rule : file->rules) Probe(rule);
  return 0;
}
