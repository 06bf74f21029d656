// The HTTPS DNS server's request URL and headers, and its HTTP/1.1
// response reader over scripted streams.
#include <gtest/gtest.h>

#include "core/common/service/registry.h"
#include "core/dns/transport/http1_client.h"
#include "core/dns/transport/https.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/dns/script_conn.h"

namespace quorlane::dns {
namespace {

using dnstest::ScriptConn;

// Each case is a complete server reply, and the table covers the three ways a body can end: by
// length, by chunks, or by the end of the stream.
TEST(HTTP1ResponseTest, FramesBodiesAndTellsWhetherTheConnectionStays) {
  struct Case {
    const char* name;
    std::string wire;
    // Matched as a substring. When it is set, the fields below are not compared.
    std::string error;  // empty: success
    int status;
    // Holds the code as well as the reason, as in "404 Not Found".
    std::string status_text;
    std::string body;
    // True needs a body whose end is marked and a server that keeps the connection. In the first
    // case the body stops after "abc" and the connection still counts as reusable with EXTRA
    // behind it. A body read to the end of the stream, Connection: close, or HTTP/1.0 without
    // keep-alive makes it false.
    bool reusable;
  };
  // One byte over the limit. The case using it sends no body, so the refusal has to come from the
  // header alone; a reader that went on to the body would meet the end of the stream instead. In
  // the chunked case the total counts: 65535 + 1 bytes are refused.
  const std::string big = std::to_string(kMaxHTTPBody + 1);
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA", "", 200, "200 OK", "abc", true},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nab\r\n1\r\nc\r\n0\r\nT: 1\r\n\r\n", "", 200,
       "200 OK", "abc", true},
      {"to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc", "", 200, "200 OK", "abc", false},
      {"close with length", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\na", "", 200, "200 OK",
       "a", false},
      {"1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na", "", 200, "200 OK", "a", false},
      {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", 404,
       "404 Not Found", "", true},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", "EOF", 0, "", "", false},
      {"length over a DNS message", "HTTP/1.1 200 OK\r\nContent-Length: " + big + "\r\n\r\n", "response body too large",
       0, "", "", false},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", "response body too large",
       0, "", "", false},
      {"chunks over a DNS message",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffff\r\n" + std::string(0xffff, 'x') + "\r\n1\r\nx\r\n",
       "response body too large", 0, "", "", false},
      {"unended body over a DNS message", "HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxHTTPBody + 1, 'x'),
       "response body too large", 0, "", "", false},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "bad Content-Length 1x", 0, "", "", false},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "malformed chunked encoding", 0, "",
       "", false},
      {"bad status", "HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code 2000", 0, "", "", false},
  };
  nettest::IoThread io;
  for (const Case& c : cases) {
    // The result must not depend on how the bytes are split. Pieces of 1 byte break up every CRLF,
    // chunk size and header name, while 1 << 20 leaves the short replies whole.
    for (size_t piece : {size_t(1), size_t(7), size_t(1 << 20)}) {
      // A new stream for each run, because reading uses up the script.
      auto conn = std::make_shared<network::BufferedConn>(std::make_shared<ScriptConn>(io.executor(), c.wire, piece));
      auto reply = nettest::Await(io, [&] { return ReadHTTP1Response(*conn); });
      if (!c.error.empty()) {
        ASSERT_FALSE(reply.ok()) << c.name;
        EXPECT_NE(reply.error().Text().find(c.error), std::string::npos) << c.name << ": " << reply.error().Text();
        continue;
      }
      ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().Text();
      EXPECT_EQ(reply->response.status, c.status) << c.name;
      EXPECT_EQ(reply->response.status_text, c.status_text) << c.name;
      EXPECT_EQ(std::string(reply->response.body.begin(), reply->response.body.end()), c.body) << c.name;
      EXPECT_EQ(reply->reusable, c.reusable) << c.name;
    }
  }
}

// Each case edits options that start with only the server name dns.test, then compares the
// destination the transport worked out when it was built.
TEST(HTTPSServerTest, BuildsTheRequestURLAndHeaders) {
  struct Case {
    const char* name;
    // Null leaves the defaults as they are.
    std::function<void(option::RemoteHTTPSDNSServerOptions&)> edit;
    // The port is left out when unset or 443 and appended otherwise, giving dns.test:8443. A TLS
    // server name replaces the server address, and a configured Host header replaces it too.
    std::string authority;
    std::string target;
    // Only the extra headers, with names in canonical case and one entry per value, so x-a with
    // two values gives two X-A pairs. Host, Content-Type and Accept from the options do not show
    // up here.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  };
  const Case cases[] = {
      {"defaults", nullptr, "dns.test", "/dns-query", {}, ""},
      {"port 443", [](auto& o) { o.server_port = 443; }, "dns.test", "/dns-query", {}, ""},
      {"port 8443", [](auto& o) { o.server_port = 8443; }, "dns.test:8443", "/dns-query", {}, ""},
      {"server name",
       [](auto& o) {
         // Assigned first because the next line reaches through tls.
         o.tls = option::OutboundTLSOptions{};
         o.tls->server_name = "name.test";
       },
       "name.test",
       "/dns-query",
       {},
       ""},
      {"IPv6 server",
       [](auto& o) {
         // An IPv6 literal is put in brackets, so its colons cannot be confused with the one
         // before the port.
         o.server = "::1";
         o.server_port = 8443;
       },
       "[::1]:8443",
       "/dns-query",
       {},
       ""},
      {"Host header and path",
       [](auto& o) {
         o.path = "/q";
         o.method = "GET";
         using Values = std::vector<std::string>;
         // Only the first value becomes the authority; second.test is dropped.
         o.headers["host"] = Values{"host.test", "second.test"};
         o.headers["x-a"] = Values{"1", "2"};
         o.headers["content-type"] = Values{"text/plain"};
         o.headers["ACCEPT"] = Values{"*/*"};
       },
       "host.test",
       "/q",
       {{"X-A", "1"}, {"X-A", "2"}},
       ""},
      {"bad escape", [](auto& o) { o.path = "/%zz"; }, "", "", {}, "parse \"https://dns.test/%zz\": "},
  };
  for (const Case& c : cases) {
    option::RemoteHTTPSDNSServerOptions options;
    options.server = "dns.test";
    if (c.edit) c.edit(options);
    Context ctx = service::ContextWithRegistry(Context());
    auto server = NewHTTPS(ctx, nullptr, "d", options);
    if (!c.error.empty()) {
      ASSERT_FALSE(server.ok()) << c.name;
      // The expected text stops after the quoted URL and colon, so the reason that follows is left
      // open.
      EXPECT_NE(server.error().Text().find(c.error), std::string::npos) << c.name << ": " << server.error().Text();
      continue;
    }
    ASSERT_TRUE(server.ok()) << c.name << ": " << server.error().Text();
    // The cast is unchecked and relies on NewHTTPS returning an HTTPSTransport. The reference is
    // used only while `server` is alive.
    const auto& destination = static_cast<HTTPSTransport&>(**server).destination();
    EXPECT_EQ(destination.authority, c.authority) << c.name;
    EXPECT_EQ(destination.target, c.target) << c.name;
    EXPECT_EQ(destination.headers, c.headers) << c.name;
  }
  // Every request names its type, and the body's length.
  HTTPRequest request{"dns.test", "/dns-query", {{"Content-Type", "application/dns-message"}}, {}};
  // The 17 bytes must show up as Content-Length: 17, while the head itself ends at the blank line
  // without them.
  Message body(17, 1);
  request.body = body;
  EXPECT_EQ(HTTP1RequestHead(request),
            "POST /dns-query HTTP/1.1\r\nHost: dns.test\r\nContent-Type: application/dns-message\r\n"
            "Content-Length: 17\r\n\r\n");
}

}  // namespace
}  // namespace quorlane::dns
