// The control protocol's text forms: quoting of values, the reply reader
// over bytes cut anywhere, and the pairs and events read from replies.
#include "core/protocol/tor/wire/control.h"

#include <gtest/gtest.h>

namespace quorlane::tor {
namespace {

// Checks the control protocol's text layer on strings alone, with no tor process or socket.
// Outgoing values pass through QuoteValue, and names through the keyword checks. Incoming bytes go
// into a ReplyParser with Feed, finished replies come out of Next, and ReplyPairs, ParseLogEvent
// and ParseBootstrap then interpret a Reply. Feed's result is true when it reports an error, so
// the accepting cases expect false.
TEST(TorControlQuoting, ValuesStayOneArgument) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  // Plain text stays bare, while an empty value needs quotes to remain an argument at all. Control
  // bytes without a short escape become three octal digits, as bell becomes \007, and bytes above
  // ASCII pass unchanged inside quotes. The length 9 is given explicitly because the embedded NUL
  // would otherwise end the string after "nul".
  std::vector<Case> cases = {
      {"127.0.0.1:9050", "127.0.0.1:9050"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\r\nSIGNAL HALT", "\"line\\r\\nSIGNAL HALT\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0bell\a", 9), "\"nul\\000bell\\007\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    std::string quoted = QuoteValue(c.value);
    EXPECT_EQ(quoted, c.quoted);
    // A raw CR or LF would end the command line, and the rest of the value would be read as a
    // command of its own.
    EXPECT_EQ(quoted.find('\n'), std::string::npos);
    EXPECT_EQ(quoted.find('\r'), std::string::npos);
    // Bare values are left out of the round trip because UnquoteValue refuses text without an
    // opening quote, as "plain" shows below.
    if (quoted.front() == '"') {
      auto back = UnquoteValue(quoted);
      ASSERT_TRUE(back.ok()) << back.error().Text();
      EXPECT_EQ(*back, c.value);
    }
  }
  // In order: no closing quote, a backslash with nothing after it, text behind the closing quote,
  // and no quotes.
  for (const char* bad : {"\"open", "\"ends\\", "\"a\" b", "plain"}) EXPECT_FALSE(UnquoteValue(bad).ok()) << bad;
}

// A keyword is sent without quotes, so unlike a value it cannot be escaped and has to be refused.
// A slash is accepted only by the path form: "a/b" fails here, "net/listeners/socks" passes there.
TEST(TorControlQuoting, OnlyPlainKeywords) {
  for (const char* good : {"ContactInfo", "Socks5Proxy", "__OwningControllerProcess"}) EXPECT_TRUE(IsKeyword(good));
  for (const char* bad : {"", "Bad Key", "Key=1", "Key\r\nSIGNAL HALT", "a/b"}) EXPECT_FALSE(IsKeyword(bad)) << bad;
  EXPECT_TRUE(IsKeywordPath("net/listeners/socks"));
  EXPECT_FALSE(IsKeywordPath("net/listeners/socks\r\nSIGNAL HALT"));
}

// Replies in any cuts of the byte stream.
std::vector<Reply> ReadAllReplies(const std::string& bytes, size_t piece) {
  ReplyParser parser;
  std::vector<Reply> out;
  // The piece must not be zero, or the loop would not advance. substr shortens the last piece at
  // the end of the input.
  for (size_t at = 0; at < bytes.size(); at += piece) {
    // One Feed may finish no reply or several, so Next is drained after each call. With the whole
    // input as one piece, a single Feed yields all five.
    EXPECT_FALSE(parser.Feed(std::string_view(bytes).substr(at, piece)));
    while (auto r = parser.Next()) out.push_back(std::move(*r));
  }
  return out;
}

TEST(TorControlReplies, ReadInAnyPieces) {
  // Five replies. After the status a dash means more lines follow, a plus opens a data block ended
  // by a lone dot, and a space marks the last line.
  std::string bytes =
      "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"/d/control_auth_cookie\"\r\n250 OK\r\n"
      "650+NOTICE\r\nfirst line\r\n..dotted\r\n.\r\n650 OK\r\n"
      "250-net/listeners/socks=\"127.0.0.1:9050\"\r\n250+config-text=\r\nSocksPort 0\r\n.\r\n250 OK\r\n"
      "552 Unrecognized option: Unknown option 'Nope'.  Failing.\r\n"
      "650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"\r\n";
  // Pieces of one byte split every CRLF and every status code; the full size splits nothing.
  for (size_t piece : {size_t(1), size_t(3), size_t(7), bytes.size()}) {
    SCOPED_TRACE(piece);
    auto replies = ReadAllReplies(bytes, piece);
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0].status, 250);
    EXPECT_EQ(replies[0].lines.size(), 3u);

    auto log = ParseLogEvent(replies[1]);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->severity, "NOTICE");
    // A data line starting with a dot is sent with a second one, so "..dotted" loses one dot. The
    // lines are joined by a newline with none at the end.
    EXPECT_EQ(log->message, "first line\n.dotted");

    auto pairs = ReplyPairs(replies[2]);
    ASSERT_TRUE(pairs.ok());
    // The quoted value loses its quotes, the data block becomes the value of the key before it,
    // and the closing "250 OK" gives no pair.
    std::vector<std::pair<std::string, std::string>> want{{"net/listeners/socks", "127.0.0.1:9050"},
                                                          {"config-text", "SocksPort 0"}};
    EXPECT_EQ(*pairs, want);

    EXPECT_FALSE(replies[3].Ok());
    EXPECT_EQ(replies[3].Text(), "552 Unrecognized option: Unknown option 'Nope'.  Failing.");
    EXPECT_FALSE(ReplyPairs(replies[3]).ok());

    auto boot = ParseBootstrap(replies[4]);
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->severity, "NOTICE");
    EXPECT_EQ(boot->progress, 100);
    // Both events have status 650, so the parsers must tell them apart by the event's name.
    EXPECT_FALSE(ParseLogEvent(replies[4]));
  }
}

TEST(TorControlReplies, EventsAndRefusals) {
  auto one = [](const std::string& bytes) {
    ReplyParser parser;
    EXPECT_FALSE(parser.Feed(bytes));
    auto r = parser.Next();
    EXPECT_TRUE(r);
    // EXPECT_TRUE does not stop the lambda, so an empty reply stands in when none was parsed.
    return r.value_or(Reply{});
  };
  auto warn = ParseBootstrap(one("650 STATUS_CLIENT ERR BOOTSTRAP PROGRESS=5 WARNING=\"no route to host\" REASON=NOROUTE\r\n"));
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->severity, "ERR");
  EXPECT_EQ(warn->warning, "no route to host");
  EXPECT_FALSE(ParseBootstrap(one("650 STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED\r\n")));
  auto single = ParseLogEvent(one("650 WARN Something odd\r\n"));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->message, "Something odd");
  EXPECT_FALSE(ParseLogEvent(one("650 CIRC 1 BUILT\r\n")));
  // Several quoted values are no single value: kept as they stand.
  auto many = ReplyPairs(one("250-net/listeners/socks=\"127.0.0.1:1\" \"[::1]:2\"\r\n250 OK\r\n"));
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->front().second, "\"127.0.0.1:1\" \"[::1]:2\"");

  // In order: a status of two digits, one of letters, an unknown separator, and a status starting
  // with zero.
  for (const char* bad : {"25 OK\r\n", "abc OK\r\n", "250*OK\r\n", "099 OK\r\n"}) {
    ReplyParser parser;
    EXPECT_TRUE(parser.Feed(bad)) << bad;
  }
  ReplyParser parser;
  // No line end ever arrives, so the limit has to act on the unfinished line.
  EXPECT_TRUE(parser.Feed(std::string(ReplyParser::kMaxLine + 1, 'x'))) << "an endless line";
  ReplyParser data;
  std::string block = "250+big=\r\n";
  std::string line(1000, 'y');
  line += "\r\n";
  while (block.size() <= ReplyParser::kMaxReply) block += line;
  EXPECT_TRUE(data.Feed(block)) << "an endless data block";
}

}  // namespace
}  // namespace quorlane::tor
