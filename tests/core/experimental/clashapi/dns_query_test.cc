// The JSON form of DNS replies that the query tool shows, with and without
// the EDNS record a server adds.
#include "core/experimental/clashapi/dns_query.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorlane::clashapi {
namespace {

using Bytes = std::vector<uint8_t>;

// A reply to "example.test. A" with one answer, 192.0.2.7, and `extra`
// appended as additional records (`additional` of them).
Bytes DnsReply(uint8_t rcode, uint16_t additional, const Bytes& extra) {
  Bytes wire{0x12, 0x34, 0x81, static_cast<uint8_t>(0x80 | rcode), 0, 1, 0, 1, 0, 0, 0,
             static_cast<uint8_t>(additional)};
  const Bytes question{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  const Bytes answer{0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
  wire.insert(wire.end(), question.begin(), question.end());
  wire.insert(wire.end(), answer.begin(), answer.end());
  wire.insert(wire.end(), extra.begin(), extra.end());
  return wire;
}

// An OPT record: root owner, type 41, the payload size as class, the TTL
// field and the options.
Bytes Opt(uint16_t payload, uint32_t ttl, const Bytes& options) {
  Bytes rr{0, 0, 41, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload),
           static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16), static_cast<uint8_t>(ttl >> 8),
           static_cast<uint8_t>(ttl), 0, static_cast<uint8_t>(options.size())};
  rr.insert(rr.end(), options.begin(), options.end());
  return rr;
}

TEST(DNSQueryReply, ShowsTheEDNSRecordAmongTheAdditionalOnes) {
  const Bytes glue{0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0, 30, 0, 3, 2, 'h', 'i'};  // TXT "hi"
  const Bytes cookie{0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    Bytes wire;
    std::string additional;  // "" when the member must be absent
    int status;
  } cases[] = {
      {"no EDNS", DnsReply(0, 0, {}), "", 0},
      {"EDNS with the DO flag", DnsReply(0, 1, Opt(1232, 0x8000, {})),
       R"([{"TTL":32768,"data":"\\# 0","name":".","type":41}])", 0},
      {"EDNS with a cookie after a record", DnsReply(0, 2, [&] {
         Bytes both = glue;
         auto opt = Opt(4096, 0, cookie);
         both.insert(both.end(), opt.begin(), opt.end());
         return both;
       }()),
       R"([{"TTL":30,"data":"\"hi\"","name":"example.test.","type":16},)"
       R"({"TTL":0,"data":"\\# 12 000a00080102030405060708","name":".","type":41}])",
       0},
      {"extended response code", DnsReply(0, 1, Opt(512, 0x01000000, {})),
       R"([{"TTL":16777216,"data":"\\# 0","name":".","type":41}])", 16},
  };
  for (const auto& c : cases) {
    auto text = ReplyJSON(c.wire);
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().Text();
    auto reply = nlohmann::ordered_json::parse(*text);
    EXPECT_EQ(reply.contains("Additional") ? reply["Additional"].dump() : "", c.additional) << c.name;
    EXPECT_EQ(reply["Status"], c.status) << c.name;
    EXPECT_EQ(reply["Answer"][0]["data"], "192.0.2.7") << c.name;
  }
}

}  // namespace
}  // namespace quorlane::clashapi
