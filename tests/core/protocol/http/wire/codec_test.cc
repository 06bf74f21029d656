/*
 * Drives the HTTP proxy's text codec with literal strings, without sockets. Start lines and header
 * fields are parsed into a Head, authorities into addresses and Basic credentials into a user and
 * password, while the encoders' output is compared byte by byte. A parser reports failure through
 * an Error or an empty result, and the tables fold value and error text into one string, so a
 * single comparison settles each case. Credentials are also encoded and parsed back, which ties
 * the two directions together.
 */
#include "core/protocol/http/wire/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "core/protocol/http/wire/head.h"

namespace quorlane::httpproxy {
namespace {

struct LineCase {
  const char* name;
  std::string line;
  bool response = false;
  std::string want;  // "first|second|third", or the error text
};

class StartLineTest : public ::testing::TestWithParam<LineCase> {};

// An Error that tests true means refusal. The head's parts are read only on success, so what a
// refused line leaves in the head is not checked.
TEST_P(StartLineTest, SplitsOrRefuses) {
  const LineCase& c = GetParam();
  Head head;
  Error err = ParseStartLine(c.line, c.response, head);
  EXPECT_EQ(err ? err.Text() : head.first + "|" + head.second + "|" + head.third, c.want);
}

// Only the first two blanks split a line, so "Proxy Authentication Required" stays one part. A
// response may leave out its reason and gets an empty third part, but a request needs three parts.
// The two blanks in "GET  HTTP/1.1" enclose an empty target, which is refused.
INSTANTIATE_TEST_SUITE_P(
    HttpProxy, StartLineTest,
    ::testing::Values(LineCase{"connect", "CONNECT example.com:443 HTTP/1.1", false,
                               "CONNECT|example.com:443|HTTP/1.1"},
                      LineCase{"response_reason_with_blanks", "HTTP/1.0 407 Proxy Authentication Required", true,
                               "HTTP/1.0|407|Proxy Authentication Required"},
                      LineCase{"response_without_reason", "HTTP/1.1 200", true, "HTTP/1.1|200|"},
                      LineCase{"request_two_parts", "CONNECT example.com:443", false, "malformed HTTP start line"},
                      LineCase{"request_bad_version", "GET / HTTP/11", false, "malformed HTTP start line"},
                      LineCase{"request_empty_target", "GET  HTTP/1.1", false, "malformed HTTP start line"},
                      LineCase{"empty", "", false, "malformed HTTP start line"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpProxyHead, FieldsAreTrimmedCheckedAndBounded) {
  Head head;
  // A returned Error that tests false means the field was added. The blanks before the value and
  // the blank and tab after it are cut off.
  EXPECT_FALSE(ParseHeaderField("Host:  example.com \t", head));
  EXPECT_FALSE(ParseHeaderField("X-Empty:", head));
  ASSERT_EQ(head.headers.size(), 2u);
  // Lookup ignores case: "Host" is found as "host" and "X-Empty" as "X-EMPTY".
  EXPECT_EQ(head.Get("host"), "example.com");
  EXPECT_EQ(head.Get("X-EMPTY"), "");
  for (const char* bad : {": value", "no colon", "Bad Name: x", "Tab\tName: x"})
    EXPECT_EQ(ParseHeaderField(bad, head).Text(), "malformed HTTP header field") << bad;
  while (head.headers.size() < kMaxHeaderFields) ASSERT_FALSE(ParseHeaderField("A: b", head));
  // The loop above has filled the list to exactly kMaxHeaderFields, so this well-formed field
  // fails on the count alone.
  EXPECT_EQ(ParseHeaderField("A: b", head).Text(), "too many HTTP header fields");
}

struct AuthorityCase {
  const char* name;
  std::string authority;
  std::string want;  // the address, or the error text
};

class AuthorityTest : public ::testing::TestWithParam<AuthorityCase> {};

TEST_P(AuthorityTest, ParsesHostAndPort) {
  const AuthorityCase& c = GetParam();
  // 80 is the default port, used only when the authority names none.
  auto addr = ParseAuthority(c.authority, 80);
  EXPECT_EQ(addr ? addr->String() : addr.error().Text(), c.want);
}

// IPv6 hosts keep their brackets, so the colons inside are not taken for the port's. 65536 is one
// above the largest port. A colon with nothing after it is an error and does not fall back to 80,
// and "[]" counts as an empty host.
INSTANTIATE_TEST_SUITE_P(
    HttpProxy, AuthorityTest,
    ::testing::Values(AuthorityCase{"name_port", "example.com:8443", "example.com:8443"},
                      AuthorityCase{"name_default_port", "example.com", "example.com:80"},
                      AuthorityCase{"ipv4", "127.0.0.1:443", "127.0.0.1:443"},
                      AuthorityCase{"ipv6", "[::1]:443", "[::1]:443"},
                      AuthorityCase{"ipv6_default_port", "[::1]", "[::1]:80"},
                      AuthorityCase{"port_too_big", "example.com:65536", "invalid port in example.com:65536"},
                      AuthorityCase{"port_not_digits", "example.com:44x", "invalid port in example.com:44x"},
                      AuthorityCase{"port_empty", "example.com:", "invalid port in example.com:"},
                      AuthorityCase{"host_missing", ":443", "missing host"},
                      AuthorityCase{"brackets_only", "[]:443", "missing host"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpProxyCredentials, BasicSchemeOnly) {
  // The scheme matches in lower case, and extra blanks around the value are accepted. The user
  // ends at the first colon, so the password keeps its own colon.
  auto ok = ParseBasicCredentials("basic  Ym9iOnMzY3I6dA== ");  // bob:s3cr:t
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->user, "bob");
  EXPECT_EQ(ok->password, "s3cr:t");
  struct Bad {
    const char* header;
    const char* text;
  };
  // A missing header and a foreign scheme have their own texts; the two unusable Basic values
  // share one.
  for (const Bad& c : {Bad{"", "http: authentication failed, no Proxy-Authorization header"},
                       Bad{"Bearer abc", "http: authentication failed, unsupported Proxy-Authorization scheme"},
                       Bad{"Basic !!!", "http: authentication failed, malformed Proxy-Authorization header"},
                       Bad{"Basic Ym9i", "http: authentication failed, malformed Proxy-Authorization header"}})
    EXPECT_EQ(ParseBasicCredentials(c.header).error().Text(), c.text) << c.header;
}

TEST(HttpProxyEncode, ResponsesEndTheConnection) {
  EXPECT_EQ(EncodeResponse("400 Bad Request"),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The extra field goes in as given, right after the status line, so the caller must supply its
  // closing CRLF.
  EXPECT_EQ(EncodeResponse("407 Proxy Authentication Required", "Proxy-Authenticate: Basic\r\n"),
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // The two arguments are the major and minor version: 1 and 0 give "HTTP/1.0".
  EXPECT_EQ(EncodeEstablished(1, 0), "HTTP/1.0 200 Connection established\r\n\r\n");
}

TEST(HttpProxyEncode, ConnectRequests) {
  // The first argument becomes the request target and the second the Host field. The third is
  // inserted as written before the blank line that ends the head, hence the "\r\n" added here.
  auto request = EncodeConnect("example.com:443", "example.com:443",
                               "Proxy-Authorization: " + EncodeBasicCredentials("bob", "s3cr:t") + "\r\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(*request,
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Connection: Keep-Alive\r\n"
            "Proxy-Authorization: Basic Ym9iOnMzY3I6dA==\r\n\r\n");
  // The encoder's output is itself a full field value with the scheme, so the parser takes it
  // unchanged.
  auto credentials = ParseBasicCredentials(EncodeBasicCredentials("bob", "s3cr:t"));
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->user, "bob");
  EXPECT_EQ(credentials->password, "s3cr:t");
  // A destination name from a client cannot add header lines.
  for (const std::string& target :
       {std::string("a.example:80\r\nX-Injected: 1"), std::string("a\nb:80"), std::string("a\0b:80", 6)}) {
    // The last target is built with an explicit length of 6, since a plain C string would end at
    // its NUL byte and hide the case.
    auto refused = EncodeConnect(target, "h", "");
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().Text(), "http: control character in CONNECT target");
  }
  // The Host argument is checked like the target, so a good target does not excuse a bad host.
  EXPECT_FALSE(EncodeConnect("ok:80", "evil\r\nX: 1", ""));
}

}  // namespace
}  // namespace quorlane::httpproxy
