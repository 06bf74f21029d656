/*
 * Resolves a name to IPv4 addresses by writing a DNS query by hand, sending it through the router
 * and parsing the reply. BuildQueryA and ParseAnswersA share the message id, which ties a response
 * to its query. The parser checks that the bytes are there before it reads each field, since
 * counts and lengths come from the message itself.
 */
#include "core/protocol/socks/lookup.h"

namespace quorlane::socks {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIN = 1;

// Network byte order: the bytes 0x51 0x53 read as 0x5153. The caller must make sure that at + 1 is
// inside the message.
uint16_t Read16(const adapter::DNSMessage& m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

// Skips a possibly compressed name; false when it runs past the end.
bool SkipName(const adapter::DNSMessage& m, size_t& at) {
  while (at < m.size()) {
    uint8_t len = m[at];
    // Two set top bits mark a compression pointer, which takes two bytes and ends the name. It is
    // not followed, because only the position after the name matters.
    if ((len & 0xC0) == 0xC0) {
      at += 2;
      return at <= m.size();
    }
    // For example.com the steps are 8, 4 and 1 bytes, 13 in all, with the zero byte of the root
    // included.
    at += 1 + len;
    if (len == 0) return at <= m.size();
  }
  return false;
}

}  // namespace

Result<adapter::DNSMessage> BuildQueryA(const std::string& name, uint16_t id) {
  // The header holds the id, flags with recursion desired, and a count of one question; the other
  // counts are zero.
  adapter::DNSMessage m{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string_view rest = name;
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 253) return Error::New("invalid domain name: " + name);
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return Error::New("invalid domain name: " + name);
    m.push_back(static_cast<uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  // The first zero ends the name; the type and class follow as two bytes each, high byte first.
  m.insert(m.end(), {0, 0, kTypeA, 0, kClassIN});
  return m;
}

Result<std::vector<boost::asio::ip::address>> ParseAnswersA(const adapter::DNSMessage& m, uint16_t id) {
  // Twelve bytes is the fixed DNS header, so the reads of the flags and counts below stay in
  // range.
  if (m.size() < 12 || Read16(m, 0) != id) return Error::New("malformed DNS response");
  uint8_t rcode = m[3] & 0x0F;
  if (rcode != 0) return Error::New("DNS query failed with rcode " + std::to_string(rcode));
  size_t at = 12;
  for (uint16_t q = Read16(m, 4); q > 0; --q) {
    // The four bytes after the name are the question's type and class.
    if (!SkipName(m, at) || at + 4 > m.size()) return Error::New("malformed DNS response");
    at += 4;
  }
  std::vector<boost::asio::ip::address> out;
  for (uint16_t a = Read16(m, 6); a > 0; --a) {
    // Ten bytes precede the record data: type, class, a four-byte TTL and the data length.
    if (!SkipName(m, at) || at + 10 > m.size()) return Error::New("malformed DNS response");
    uint16_t type = Read16(m, at), cls = Read16(m, at + 2), len = Read16(m, at + 8);
    at += 10;
    if (at + len > m.size()) return Error::New("malformed DNS response");
    // Records of other types, such as a CNAME ahead of the address, are stepped over by their
    // length.
    if (type == kTypeA && cls == kClassIN && len == 4)
      out.push_back(
          boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{m[at], m[at + 1], m[at + 2], m[at + 3]}));
    at += len;
  }
  // A successful result thus holds at least one address.
  if (out.empty()) return Error::New("no IPv4 address found");
  return out;
}

network::Task<Result<std::vector<boost::asio::ip::address>>> LookupIPv4(Context ctx, adapter::DNSRouter& router,
                                                                        const std::string& name) {
  constexpr uint16_t kId = 0x5153;
  auto query = BuildQueryA(name, kId);
  if (!query) co_return query.error();
  adapter::DNSQueryOptions options;
  auto response = co_await router.Exchange(std::move(ctx), std::move(*query), std::move(options));
  if (!response) co_return response.error();
  co_return ParseAnswersA(*response, kId);
}

}  // namespace quorlane::socks
