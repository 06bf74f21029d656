// The 2022 edition's headers as tables: the time window, the response's
// echo of the request salt, and the variable header's padding rules.
#include "core/protocol/shadowsocks/wire/header2022.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/common/socks/address.h"

namespace quorlane::shadowsocks {
namespace {

// The tests write headers into byte buffers and feed them straight back to the functions that
// check or parse them. The first passes the current time in as `now`, so its results do not depend
// on the wall clock. The second assembles address, padding length, padding and payload by hand, so
// that a case can contradict itself. The checks return an Error that is false on success, which is
// why `!CheckRequestHeader` stands for acceptance.
TEST(Shadowsocks2022HeaderTest, TimeWindowAndSalt) {
  const uint64_t now = 1'800'000'000;
  struct Case {
    int64_t skew;
    bool ok;
  };
  // 30 seconds either way pass and 31 fail, so both ends of the window are inclusive.
  for (const Case& c : {Case{0, true}, Case{30, true}, Case{-30, true}, Case{31, false}, Case{-31, false}}) {
    SCOPED_TRACE(c.skew);
    std::byte request[kRequestHeaderSize];
    // `now` is unsigned, so a negative skew wraps modulo 2^64 and still gives the right sum: -31
    // yields 1'799'999'969.
    PutRequestHeader(request, now + c.skew, 20);
    EXPECT_EQ(!CheckRequestHeader(request, now), c.ok);
  }
  std::vector<std::byte> salt(16, std::byte{4}), other(16, std::byte{5});
  // The header grows with the salt it echoes: 11 + 16 = 27 bytes here.
  std::vector<std::byte> response(11 + salt.size());
  PutResponseHeader(response.data(), now, salt, 100);
  EXPECT_FALSE(CheckResponseHeader(response, now, salt));
  EXPECT_EQ(CheckResponseHeader(response, now, other).Text(), "bad request salt");
  // A request header is not a response header, and one of length 0 is none.
  std::byte request[kRequestHeaderSize];
  PutRequestHeader(request, now, 0);
  EXPECT_EQ(CheckRequestHeader(request, now).Text(), "bad header length");
  // The request also has length 0 and no salt is expected, yet it is the type that gets reported.
  EXPECT_EQ(CheckResponseHeader(request, now, {}).Text(), "bad header type");
}

TEST(Shadowsocks2022HeaderTest, VariableHeader) {
  auto destination = network::Socksaddr::FromFqdn("example.test", 443);
  // `padding_field` is the length the header claims and `padding` the number of bytes really
  // written; `make(10, 3, "")` claims seven more than there are.
  auto make = [&](size_t padding_field, size_t padding, const std::string& payload) {
    std::vector<std::byte> out(socks::AddressLength(destination));
    socks::PutAddress(out.data(), destination);
    // The length goes high byte first: 901 is 0x0385, written as 0x03, 0x85.
    out.push_back(static_cast<std::byte>(padding_field >> 8));
    out.push_back(static_cast<std::byte>(padding_field & 0xFF));
    out.insert(out.end(), padding, std::byte{0});
    for (char c : payload) out.push_back(static_cast<std::byte>(c));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::byte> data;
    const char* error;  // null: parses, with payload "data"
  };
  const std::vector<Case> cases = {
      {"payload only", make(0, 0, "data"), nullptr},
      {"padding and payload", make(900, 900, "data"), nullptr},
      {"padding only", make(5, 5, ""), ""},
      {"neither", make(0, 0, ""), "no padding and no payload"},
      {"padding over the limit", make(901, 901, "data"), "bad padding length: 901"},
      {"padding past the end", make(10, 3, ""), "bad padding length: 10"},
      {"no padding length", make(0, 0, ""), "short header: padding length"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // With no padding and no payload the padding length is the last two bytes, so cutting two
    // leaves the bare address. `c` is a copy, which leaves the table unchanged.
    if (std::string(c.name) == "no padding length") c.data.resize(c.data.size() - 2);
    auto got = ParseVariableHeader(c.data);
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->destination, destination);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->payload.data()), got->payload.size()), "data");
    } else if (*c.error == '\0') {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE(got->payload.empty());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace quorlane::shadowsocks
