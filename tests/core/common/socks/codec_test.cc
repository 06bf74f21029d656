/*
 * Exercises the SOCKS4, SOCKS4a and SOCKS5 message codec, with a table of cases for parsing and
 * one direct test for encoding. A parse case names a message kind and its bytes; Parse hands them
 * to the matching parser and flattens the struct to a line of text, so one test body can compare
 * four message types. The parsers have three outcomes: an error, the number of bytes taken, or a
 * successful zero that asks for more input. The encoding test writes into a reused buffer and
 * compares just the prefix whose length the call returned.
 */
#include "core/common/socks/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane::socks {
namespace {

// Values are ints so that 0x80 or 0xff needs no cast. A plain literal passed as tail ends at its
// first zero byte, so a case with embedded zeros must pass a string_view with an explicit length,
// as in ("alice\0", 6).
std::vector<std::byte> Bytes(std::initializer_list<int> values, std::string_view tail = {}) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  for (char c : tail) out.push_back(static_cast<std::byte>(c));
  return out;
}

// Taking the first vector by value gives the function its own copy to extend, so a shared constant
// can be passed on either side unchanged.
std::vector<std::byte> Concat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

enum class Kind { kGreeting5, kPassword, kRequest5, kRequest4 };

// Parses `data` as `kind`; the message is written as one line of text.
Result<size_t> Parse(Kind kind, std::span<const std::byte> data, std::string& text) {
  // Each branch fills text before anyone looks at the result, so text means something only when
  // the returned count is not zero.
  switch (kind) {
    case Kind::kGreeting5: {
      Greeting5 m;
      auto n = ParseGreeting5(data, m);
      text = std::string("no_auth=") + (m.no_auth ? "1" : "0") + " password=" + (m.password ? "1" : "0");
      return n;
    }
    case Kind::kPassword: {
      PasswordRequest m;
      auto n = ParsePasswordRequest(data, m);
      text = "user=" + std::string(m.user) + " password=" + std::string(m.password);
      return n;
    }
    case Kind::kRequest5: {
      Request5 m;
      auto n = ParseRequest5(data, m);
      text = "command=" + std::to_string(m.command) + " to " + m.destination.String();
      return n;
    }
    case Kind::kRequest4: {
      Request4 m;
      auto n = ParseRequest4(data, m);
      text = "command=" + std::to_string(m.command) + " to " + m.destination.String() + " user=" + std::string(m.user);
      return n;
    }
  }
  // The switch has no default, which lets a compiler warn about an enumerator without a branch;
  // this return covers values outside the enum.
  return Error::New("unknown kind");
}

struct ParseCase {
  const char* name;
  Kind kind;
  std::vector<std::byte> data;
  std::string want;  // the message, or the error text
  bool error = false;
  size_t trailing = 0;  // bytes after the message that stay unread
};

class SocksParseTest : public ::testing::TestWithParam<ParseCase> {};

// A whole message parses to its fields and takes exactly its own bytes;
// every shorter prefix of it asks for more; a malformed one fails with its
// text, also when more bytes follow.
TEST_P(SocksParseTest, ParsesWholeMessagesOnly) {
  const ParseCase& c = GetParam();
  std::string text;
  auto n = Parse(c.kind, c.data, text);
  if (c.error) {
    ASSERT_FALSE(n) << text;
    EXPECT_EQ(n.error().Text(), c.want);
    return;
  }
  ASSERT_TRUE(n) << n.error().Text();
  // For greeting_both_then_data, 7 bytes with 2 trailing must give 5. A parser that took the whole
  // buffer would swallow data belonging to the next stage.
  EXPECT_EQ(*n, c.data.size() - c.trailing);
  // This comparison has to come before the loop, which overwrites text with half-filled messages.
  EXPECT_EQ(text, c.want);
  // The cuts run from the empty input to one byte short of the message. Zero with success means
  // incomplete, so an error on a short prefix would break a client whose message arrives in
  // pieces.
  for (size_t cut = 0; cut < *n; ++cut) {
    auto partial = Parse(c.kind, std::span(c.data).first(cut), text);
    ASSERT_TRUE(partial) << "prefix of " << cut << ": " << partial.error().Text();
    EXPECT_EQ(*partial, 0u) << "prefix of " << cut;
  }
}

const std::vector<std::byte> kIPv6Loopback = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

INSTANTIATE_TEST_SUITE_P(
    Socks, SocksParseTest,
    ::testing::Values(
        ParseCase{"greeting_no_auth", Kind::kGreeting5, Bytes({5, 1, 0}), "no_auth=1 password=0"},
        ParseCase{"greeting_both_then_data", Kind::kGreeting5, Bytes({5, 3, 0x80, 2, 0, 9, 9}), "no_auth=1 password=1",
                  false, 2},
        ParseCase{"greeting_no_methods", Kind::kGreeting5, Bytes({5, 0}), "no_auth=0 password=0"},
        ParseCase{"greeting_version_4", Kind::kGreeting5, Bytes({4, 1, 0}), "socks5: unexpected version 4", true},
        ParseCase{"password", Kind::kPassword, Bytes({1, 3}, "bob\x06secret"), "user=bob password=secret"},
        ParseCase{"password_empty_fields", Kind::kPassword, Bytes({1, 0, 0}), "user= password="},
        ParseCase{"password_version", Kind::kPassword, Bytes({5, 3}, "bob"),
                  "socks5: unsupported authentication version", true},
        ParseCase{"connect_ipv4", Kind::kRequest5, Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x01, 0xbb}),
                  "command=1 to 127.0.0.1:443"},
        ParseCase{"connect_ipv6", Kind::kRequest5, Concat(Concat(Bytes({5, 1, 0, 4}), kIPv6Loopback), Bytes({0, 80})),
                  "command=1 to [::1]:80"},
        ParseCase{"connect_name_then_data", Kind::kRequest5, Bytes({5, 1, 0, 3, 11}, "example.com\x01\xbbGET"),
                  "command=1 to example.com:443", false, 3},
        ParseCase{"connect_name_is_ip_literal", Kind::kRequest5,
                  Concat(Bytes({5, 1, 0, 3, 9}, "127.0.0.1"), Bytes({0, 80})), "command=1 to 127.0.0.1:80"},
        ParseCase{"associate", Kind::kRequest5, Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), "command=3 to 0.0.0.0:0"},
        ParseCase{"request_empty_name", Kind::kRequest5, Bytes({5, 1, 0, 3, 0, 0, 80}), "socks5: empty domain name",
                  true},
        ParseCase{"request_unknown_type", Kind::kRequest5, Bytes({5, 1, 0, 9, 1, 2, 3}),
                  "socks5: unknown address type 9", true},
        ParseCase{"request_version", Kind::kRequest5, Bytes({4, 1, 0, 1}), "socks5: unexpected version 4", true},
        ParseCase{"socks4", Kind::kRequest4, Bytes({4, 1, 0, 80, 10, 0, 0, 1}, std::string_view("alice\0", 6)),
                  "command=1 to 10.0.0.1:80 user=alice"},
        ParseCase{"socks4a", Kind::kRequest4,
                  Bytes({4, 1, 0x1f, 0x90, 0, 0, 0, 7}, std::string_view("\0example.org\0", 13)),
                  "command=1 to example.org:8080 user="},
        ParseCase{"socks4a_empty_name", Kind::kRequest4, Bytes({4, 1, 0, 80, 0, 0, 0, 1}, std::string_view("u\0\0", 3)),
                  "socks4: empty domain name", true},
        ParseCase{"socks4_user_too_long", Kind::kRequest4,
                  Concat(Bytes({4, 1, 0, 80, 10, 0, 0, 1}), std::vector<std::byte>(256, std::byte{'a'})),
                  "socks4: request field too long", true},
        ParseCase{"socks4_version", Kind::kRequest4, Bytes({5, 1, 0, 80, 10, 0, 0, 1, 0}),
                  "socks4: unexpected version 5", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The array is taken by reference, so it is read here after the Put call in the same argument list
// has filled it. A by-value parameter could be copied before that call ran.
std::vector<std::byte> Written(size_t n, const std::array<std::byte, kMaxReplyLength>& out) {
  return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST(SocksEncode, RepliesCarryCodeAndBoundAddress) {
  std::array<std::byte, kMaxReplyLength> out{};
  const network::Socksaddr v4(boost::asio::ip::make_address("192.0.2.7"), 1080);
  const network::Socksaddr v6(boost::asio::ip::make_address("::1"), 53);
  // SOCKS5 puts the address before the port, and 1080 is 0x04 0x38.
  EXPECT_EQ(Written(PutReply5(out, kReplySucceeded, v4), out), Bytes({5, 0, 0, 1, 192, 0, 2, 7, 0x04, 0x38}));
  EXPECT_EQ(Written(PutReply5(out, kReplyConnectionRefused, v6), out),
            Concat(Concat(Bytes({5, 5, 0, 4}), kIPv6Loopback), Bytes({0, 53})));
  // SOCKS4 puts the port before the address. Code 90 grants the request and 91 rejects it.
  EXPECT_EQ(Written(PutReply4(out, true, v4), out), Bytes({0, 90, 0x04, 0x38, 192, 0, 2, 7}));
  // A SOCKS4 reply has no room for an IPv6 address: it is left zero.
  EXPECT_EQ(Written(PutReply4(out, false, v6), out), Bytes({0, 91, 0, 0, 0, 0, 0, 0}));
  std::array<std::byte, 2> two{};
  PutMethodChoice(two, kMethodNoAcceptable);
  EXPECT_EQ(std::vector<std::byte>(two.begin(), two.end()), Bytes({5, 0xff}));
  // The first byte is the version of the password exchange, 1 and not 5; any status other than
  // zero means failure.
  PutPasswordStatus(two, false);
  EXPECT_EQ(std::vector<std::byte>(two.begin(), two.end()), Bytes({1, 1}));
}

}  // namespace
}  // namespace quorlane::socks
