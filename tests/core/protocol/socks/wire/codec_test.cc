/*
 * Checks the SOCKS4, 4a and 5 messages as plain bytes, with no socket involved. Parse turns the
 * result of whichever parser a table row names into one line of text, so a single parameterised
 * test can hold messages from both the client's and the server's side. The parsers share one
 * contract the tests lean on: a count of bytes taken, 0 while the message is incomplete, or an
 * error. The encoder tests then either compare exact bytes or hand what was written back to the
 * matching parser, so a layout change on one side shows up as a mismatch.
 */
#include "core/protocol/socks/wire/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace quorlane::socks {
namespace {

// The numbers go first and the text after them. A plain literal passed as `tail` ends at its first
// zero byte, so callers whose text holds zeros pass a string_view with an explicit length.
std::vector<std::byte> Bytes(std::initializer_list<int> values, std::string_view tail = {}) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  for (char c : tail) out.push_back(static_cast<std::byte>(c));
  return out;
}

// Joins parts that Bytes cannot order by itself, such as a port after a name: the port 80 starts
// with a zero byte and would be cut from a plain literal. `a` is taken by value, so it can be
// extended and returned without touching the caller's vector.
std::vector<std::byte> Concat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Names the parser a table row runs. A new value needs its own branch in Parse, or its rows fail
// with "unknown kind".
enum class Kind { kGreeting5, kPassword, kRequest5, kRequest4, kMethodChoice, kPasswordStatus, kReply5, kReply4 };

// Parses `data` as `kind`; the message is written as one line of text.
Result<size_t> Parse(Kind kind, std::span<const std::byte> data, std::string& text) {
  // Each branch builds `text` before anyone looks at `n`, so after an error or a 0 it shows
  // whatever the parser left in the message. It is compared only once a row has parsed whole.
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
    case Kind::kMethodChoice: {
      uint8_t method = 0;
      auto n = ParseMethodChoice(data, method);
      // `method` is a uint8_t, and adding it straight to the literal would move the literal's
      // pointer instead of appending digits.
      text = "method=" + std::to_string(method);
      return n;
    }
    case Kind::kPasswordStatus: {
      bool ok = false;
      auto n = ParsePasswordStatus(data, ok);
      text = ok ? "ok" : "refused";
      return n;
    }
    case Kind::kReply5: {
      Reply m;
      auto n = ParseReply5(data, m);
      text = "code=" + std::to_string(m.code) + " bound " + m.bound.String();
      return n;
    }
    case Kind::kReply4: {
      Reply m;
      auto n = ParseReply4(data, m);
      text = "code=" + std::to_string(m.code) + " bound " + m.bound.String();
      return n;
    }
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enum.
  return Error::New("unknown kind");
}

// One row of the table. `want` is read in two ways depending on `error`, and a row with `error`
// set ends after the text check, so its `trailing` has no effect.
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
    // A malformed message must give an error here. A count of 0 would not do, because a caller
    // would then wait for more bytes that cannot mend it.
    ASSERT_FALSE(n) << text;
    EXPECT_EQ(n.error().Text(), c.want);
    return;
  }
  ASSERT_TRUE(n) << n.error().Text();
  // For greeting_both_then_data the input has 7 bytes and `trailing` is 2, so the parser must take
  // 5: version, count and three methods.
  EXPECT_EQ(*n, c.data.size() - c.trailing);
  EXPECT_EQ(text, c.want);
  // The cuts run from the empty input to one byte short of the message; bytes beyond the message
  // are left out because the bound is `*n`. This loop overwrites `text`, so the comparison with
  // `want` has to come before it.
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
        // A name is an address only when it is a plain literal: a scoped
        // IPv6 text would pick an interface of the proxy's host.
        ParseCase{"connect_name_is_ipv6_literal", Kind::kRequest5, Concat(Bytes({5, 1, 0, 3, 3}, "::1"), Bytes({0, 80})),
                  "command=1 to [::1]:80"},
        ParseCase{"connect_name_scoped_ipv6_stays_name", Kind::kRequest5,
                  Concat(Bytes({5, 1, 0, 3, 4}, "::%2"), Bytes({0, 80})), "command=1 to ::%2:80"},
        ParseCase{"connect_name_scoped_link_local_stays_name", Kind::kRequest5,
                  Concat(Bytes({5, 1, 0, 3, 11}, "fe80::1%eth"), Bytes({0, 80})), "command=1 to fe80::1%eth:80"},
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
                  "socks4: unexpected version 5", true},
        // What a client reads.
        ParseCase{"choice_then_data", Kind::kMethodChoice, Bytes({5, 2, 1}), "method=2", false, 1},
        ParseCase{"choice_version", Kind::kMethodChoice, Bytes({4, 0}), "socks5: unexpected server version 4", true},
        ParseCase{"status_ok", Kind::kPasswordStatus, Bytes({1, 0}), "ok"},
        ParseCase{"status_refused", Kind::kPasswordStatus, Bytes({1, 1}), "refused"},
        ParseCase{"reply_ipv4_then_data", Kind::kReply5, Bytes({5, 0, 0, 1, 10, 0, 0, 2, 0x04, 0x38, 'S', 'S'}),
                  "code=0 bound 10.0.0.2:1080", false, 2},
        ParseCase{"reply_name", Kind::kReply5, Bytes({5, 5, 0, 3, 4}, std::string_view("host\0\x50", 6)), "code=5 bound host:80"},
        ParseCase{"reply_unknown_type", Kind::kReply5, Bytes({5, 0, 0, 2, 1, 2}),
                  "socks5: unknown address type in reply", true},
        ParseCase{"reply_version", Kind::kReply5, Bytes({1, 0, 0, 1}), "socks5: unexpected server version 1", true},
        ParseCase{"reply4", Kind::kReply4, Bytes({0, 91, 0, 80, 10, 0, 0, 1, 7}), "code=91 bound 10.0.0.1:80", false,
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

// `out` must stay a reference: callers write into the same array in the first argument, and the
// bytes are read here after that call has finished. A by-value parameter could be copied before
// the write. `n` must not exceed the array's length.
std::vector<std::byte> Written(size_t n, const std::array<std::byte, kMaxReplyLength>& out) {
  return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST(SocksEncode, RepliesCarryCodeAndBoundAddress) {
  // One buffer serves all the replies, so bytes of a longer reply can remain behind a shorter one;
  // Written cuts them off by taking the returned length.
  std::array<std::byte, kMaxReplyLength> out{};
  const network::Socksaddr v4(boost::asio::ip::make_address("192.0.2.7"), 1080);
  const network::Socksaddr v6(boost::asio::ip::make_address("::1"), 53);
  // The port 1080 is 0x0438, so it goes out as 0x04 0x38 after the address.
  EXPECT_EQ(Written(PutReply5(out, kReplySucceeded, v4), out), Bytes({5, 0, 0, 1, 192, 0, 2, 7, 0x04, 0x38}));
  // The IPv6 form takes 4 + 16 + 2 = 22 bytes, with address type 4 in place of 1.
  EXPECT_EQ(Written(PutReply5(out, kReplyConnectionRefused, v6), out),
            Concat(Concat(Bytes({5, 5, 0, 4}), kIPv6Loopback), Bytes({0, 53})));
  // SOCKS4 puts the port before the address, the reverse of SOCKS5, and the flag picks code 90 for
  // success or 91 for refusal.
  EXPECT_EQ(Written(PutReply4(out, true, v4), out), Bytes({0, 90, 0x04, 0x38, 192, 0, 2, 7}));
  // A SOCKS4 reply has no room for an IPv6 address: it is left zero.
  EXPECT_EQ(Written(PutReply4(out, false, v6), out), Bytes({0, 91, 0, 0, 0, 0, 0, 0}));
  // These two messages have a fixed length of two bytes, so the whole array is compared and no
  // count is needed.
  std::array<std::byte, 2> two{};
  PutMethodChoice(two, kMethodNoAcceptable);
  EXPECT_EQ(std::vector<std::byte>(two.begin(), two.end()), Bytes({5, 0xff}));
  PutPasswordStatus(two, false);
  EXPECT_EQ(std::vector<std::byte>(two.begin(), two.end()), Bytes({1, 1}));
}

// Each request a client writes parses, on the server's side, to what it
// was built from; what cannot be written is refused with 0.
TEST(SocksEncode, ClientMessagesParseBack) {
  // A SOCKS5 request has the layout of a reply (version, code, zero, address, port), so the
  // reply's maximum length fits it too.
  std::array<std::byte, kMaxReplyLength> request{};
  struct Case5 {
    uint8_t command;
    network::Socksaddr destination;
  };
  // A name and an IPv6 address take different branches of the address encoding, and the two rows
  // also differ in command.
  for (const Case5& c : {Case5{kCommandConnect, network::Socksaddr::FromFqdn("example.com", 443)},
                         Case5{kCommandUDPAssociate, network::Socksaddr(boost::asio::ip::make_address("::1"), 53)}}) {
    const size_t n = PutRequest5(request, c.command, c.destination);
    Request5 parsed;
    // The parser sees just the `n` bytes written, so a length that came out too small shows as an
    // incomplete message and not as a lucky read of old buffer contents.
    auto taken = ParseRequest5(std::span(request).first(n), parsed);
    ASSERT_TRUE(taken) << taken.error().Text();
    EXPECT_EQ(*taken, n);
    EXPECT_EQ(parsed.command, c.command);
    EXPECT_EQ(parsed.destination.String(), c.destination.String());
  }
  // The name's length travels in one byte, which holds at most 255; 256 would wrap to 0.
  EXPECT_EQ(PutRequest5(request, kCommandConnect, network::Socksaddr::FromFqdn(std::string(256, 'a'), 1)), 0u);

  std::array<std::byte, kMaxRequest4Length> request4{};
  // The IPv4 address goes out in the plain SOCKS4 form and the name in the 4a form, where it
  // follows the user.
  for (const auto& destination : {network::Socksaddr(boost::asio::ip::make_address("10.1.2.3"), 80),
                                  network::Socksaddr::FromFqdn("example.org", 8080)}) {
    const size_t n = PutRequest4(request4, destination, "alice");
    Request4 parsed;
    auto taken = ParseRequest4(std::span(request4).first(n), parsed);
    ASSERT_TRUE(taken) << taken.error().Text();
    EXPECT_EQ(*taken, n);
    EXPECT_EQ(parsed.destination.String(), destination.String());
    EXPECT_EQ(parsed.user, "alice");
  }
  // The address field has four bytes, so an IPv6 destination has no form here and is refused.
  EXPECT_EQ(PutRequest4(request4, network::Socksaddr(boost::asio::ip::make_address("::1"), 80), ""), 0u);
  // The parser refuses a user of this length as well, so writing it would only produce a request
  // the server rejects.
  EXPECT_EQ(PutRequest4(request4, network::Socksaddr::FromFqdn("a", 80), std::string(256, 'u')), 0u);

  std::array<std::byte, kMaxPasswordRequestLength> login{};
  // The login takes 1 + 1 + 3 + 1 + 6 = 12 bytes: version, then each field behind its own length
  // byte.
  const size_t n = PutPasswordRequest(login, "bob", "s3cret");
  PasswordRequest parsed;
  auto taken = ParsePasswordRequest(std::span(login).first(n), parsed);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, n);
  EXPECT_EQ(parsed.user, "bob");
  EXPECT_EQ(parsed.password, "s3cret");
  // As with the name above, a 256-byte password does not fit a one-byte length.
  EXPECT_EQ(PutPasswordRequest(login, "bob", std::string(256, 'p')), 0u);

  std::array<std::byte, 3> greeting{};
  // The three bytes are version, a count of 1 and one method. With a password to send, the
  // greeting must not offer going without, or the server could choose that and skip the check.
  PutGreeting5(greeting, true);
  Greeting5 offered;
  ASSERT_TRUE(ParseGreeting5(greeting, offered));
  EXPECT_TRUE(offered.password && !offered.no_auth);
}

}  // namespace
}  // namespace quorlane::socks
