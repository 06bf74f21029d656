/*
 * Checks what a forwarding proxy works out from a parsed head: where the request goes, which
 * fields are dropped, whether the client connection stays open and how the body is delimited.
 * MakeHead builds heads with the real field parser, and Framing turns a framing result into text
 * so that tables can compare outcomes and errors alike. Chunk-size lines are tested last, on plain
 * strings.
 */
#include "core/protocol/http/wire/forward_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane::httpproxy {
namespace {

// A head from its start line's parts and "Name: value" fields.
Head MakeHead(std::string first, std::string second, std::string third, std::vector<std::string> fields) {
  // The empty braces start the header list, which the field parser then fills in order, duplicates
  // included.
  Head head{std::move(first), std::move(second), std::move(third), {}};
  for (const auto& field : fields) EXPECT_FALSE(ParseHeaderField(field, head)) << field;
  return head;
}

// The scheme picks the default port, 80 for http and 443 for https and wss. The authority keeps a
// port only where the URL wrote one, while the destination has one in each accepted case. User
// info and the fragment are dropped, and an empty path becomes "/", so "?x" turns into "/?x".
TEST(HttpProxyForwardHead, TargetsSplitIntoServerAndOriginForm) {
  struct Case {
    std::string target;
    std::string want;  // "destination|authority|path", or the error text
  } cases[] = {
      {"http://example.com/a/b?q=1#frag", "example.com:80|example.com|/a/b?q=1"},
      {"HTTP://Example.com:8080", "Example.com:8080|Example.com:8080|/"},
      {"http://user:pw@10.0.0.1:81?x", "10.0.0.1:81|10.0.0.1:81|/?x"},
      {"https://[::1]/", "[::1]:443|[::1]|/"},
      {"wss://ws.test/chat", "ws.test:443|ws.test|/chat"},
      {"/index.html", "request without an absolute URL"},
      {"http:///path", "request without an absolute URL"},
      {"ht tp://x/", "request without an absolute URL"},
      {"http://bad host/", "malformed host in request URL"},
      {"http://example.com:99999/", "malformed host in request URL: invalid port in example.com:99999"},
  };
  for (const auto& c : cases) {
    auto got = ParseProxyTarget(c.target);
    EXPECT_EQ(got ? got->destination.String() + "|" + got->authority + "|" + got->path : got.error().Text(), c.want)
        << c.target;
    // The texts differ, but each refusal must still match ErrMalformedHead, so callers can test
    // for the kind of error.
    if (!got) {
      EXPECT_TRUE(got.error().Is(ErrMalformedHead())) << c.target;
    }
  }
  // Port 80 is left out of the Host value; 8080 is kept.
  EXPECT_EQ(HostField("example.com:80"), "example.com");
  EXPECT_EQ(HostField("example.com:8080"), "example.com:8080");
}

TEST(HttpProxyForwardHead, HopByHopFieldsGoAndTheRestStays) {
  // X-Private is no standard hop field; it must go only because Connection lists it.
  Head head = MakeHead("GET", "/", "HTTP/1.1",
                       {"Host: a", "Connection: keep-alive, X-Private", "X-Private: 1", "Proxy-Connection: keep-alive",
                        "Proxy-Authorization: Basic eA==", "TE: trailers", "Trailers: x", "Transfer-Encoding: chunked",
                        "Upgrade: h2c", "Keep-Alive: timeout=5", "Accept: */*"});
  RemoveHopByHop(head);
  std::vector<std::string> left;
  for (const auto& h : head.headers) left.push_back(h.name);
  // Keep-Alive goes too: Connection names it.
  EXPECT_EQ(left, (std::vector<std::string>{"Host", "Accept"}));
}

TEST(HttpProxyForwardHead, KeepAliveNeedsHttp11AndProxyConnection) {
  // The value matches despite its capitals and surrounding blanks. The next two heads each lack
  // one of the two conditions.
  EXPECT_TRUE(WantsKeepAlive(MakeHead("GET", "/", "HTTP/1.1", {"Proxy-Connection:  Keep-Alive "})));
  EXPECT_FALSE(WantsKeepAlive(MakeHead("GET", "/", "HTTP/1.0", {"Proxy-Connection: keep-alive"})));
  EXPECT_FALSE(WantsKeepAlive(MakeHead("GET", "/", "HTTP/1.1", {})));
  // Connection is searched by whole list items, ignoring case: "Upgrade" matches, while "upgraded"
  // does not, although it contains the word.
  EXPECT_TRUE(ConnectionHas(MakeHead("GET", "/", "HTTP/1.1", {"Connection: keep-alive, Upgrade"}), "upgrade"));
  EXPECT_FALSE(ConnectionHas(MakeHead("GET", "/", "HTTP/1.1", {"Connection: upgraded"}), "upgrade"));
}

std::string Framing(const Result<BodyFraming>& framing) {
  if (!framing) return framing.error().Text();
  switch (framing->kind) {
    case BodyFraming::Kind::kNone:
      return "none";
    case BodyFraming::Kind::kLength:
      return "length " + std::to_string(framing->length);
    case BodyFraming::Kind::kChunked:
      return "chunked";
    case BodyFraming::Kind::kToEnd:
      return "to end";
  }
  // Reached only for a kind outside the four cases; an empty string equals no expected text, so
  // such a test fails.
  return "";
}

TEST(HttpProxyForwardHead, BodiesAreFramedAsTheHeadsSay) {
  // status_or_method is the second part of a response's start line but the first part of a
  // request's. Equal Content-Length fields count as one, and differing ones are refused. Chunked
  // coding wins over a length. With gzip alone a request is refused, because its end could not be
  // found, while a response can run to the end of the connection. 204, 304 and 101 have no body
  // whatever their fields say.
  struct Case {
    bool response;
    std::string status_or_method;
    std::vector<std::string> fields;
    std::string want;
  } cases[] = {
      {false, "GET", {}, "none"},
      {false, "POST", {"Content-Length: 12"}, "length 12"},
      {false, "POST", {"Content-Length: 3", "Content-Length: 3"}, "length 3"},
      {false, "POST", {"Content-Length: 1", "Content-Length: 2"}, "conflicting Content-Length fields"},
      {false, "POST", {"Content-Length: -1"}, "malformed Content-Length"},
      {false, "POST", {"Transfer-Encoding: gzip, chunked", "Content-Length: 5"}, "chunked"},
      {false, "POST", {"Transfer-Encoding: gzip"}, "unsupported transfer coding"},
      {true, "200", {"Content-Length: 0"}, "none"},
      {true, "200", {}, "to end"},
      {true, "200", {"Transfer-Encoding: chunked"}, "chunked"},
      {true, "200", {"Transfer-Encoding: gzip"}, "to end"},
      {true, "204", {"Content-Length: 9"}, "none"},
      {true, "304", {}, "none"},
      {true, "101", {}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_or_method + (c.fields.empty() ? "" : " " + c.fields[0]));
    if (c.response)
      EXPECT_EQ(Framing(ResponseFraming(MakeHead("HTTP/1.1", c.status_or_method, "X", c.fields), "GET")), c.want);
    else
      EXPECT_EQ(Framing(RequestFraming(MakeHead(c.status_or_method, "/", "HTTP/1.1", c.fields))), c.want);
  }
  // A response to HEAD has no body, so its Content-Length of 9 must not make the reader wait for
  // nine bytes.
  EXPECT_EQ(Framing(ResponseFraming(MakeHead("HTTP/1.1", "200", "OK", {"Content-Length: 9"}), "HEAD")), "none");
}

TEST(HttpProxyForwardHead, ChunkSizesAreHexAndBounded) {
  EXPECT_EQ(*ParseChunkSize("1a3F"), 0x1a3fu);
  // Digits are hexadecimal, so "10" is 16. The blank and the extension after the semicolon are
  // ignored.
  EXPECT_EQ(*ParseChunkSize("10 ;name=value"), 16u);
  EXPECT_EQ(*ParseChunkSize("0"), 0u);
  // Fifteen digits are the most accepted here. The sixteen-digit "1000000000000000" below, 2 to
  // the power 60, is one more than this value and already refused.
  EXPECT_EQ(*ParseChunkSize("fffffffffffffff"), 0xfffffffffffffffu);
  for (const char* bad : {"", ";x", "g", "-1", "1 2", "1000000000000000"})
    EXPECT_EQ(ParseChunkSize(bad).error().Text(), "malformed chunk size") << bad;
}

}  // namespace
}  // namespace quorlane::httpproxy
