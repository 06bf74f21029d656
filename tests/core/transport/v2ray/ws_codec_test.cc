// The WebSocket and HTTPUpgrade wire pieces as pure functions: frame
// headers by length and side, masking, early-data text, request heads,
// the requests our clients write and the checks of replies.
#include <gtest/gtest.h>

#include "tests/support/bytes.h"

#include "core/transport/v2ray/http1/head.h"
#include "core/transport/v2ray/httpupgrade/httpupgrade.h"
#include "core/transport/v2ray/websocket/frame.h"
#include "core/transport/v2ray/websocket/handshake.h"

namespace quorlane::v2ray {
namespace {

// Expected bytes are written as hex text, so a failed comparison shows readable digits instead of
// raw std::byte values.
std::string Hex(std::span<const std::byte> b) { return testing::ToHex(b); }

TEST(WebsocketFrame, HeaderByLengthAndSide) {
  const uint8_t mask[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  struct Case {
    uint64_t length;
    bool client;
    std::string hex;
  };
  // The lengths sit on both sides of each change of form. Up to 125 the length fits the second
  // byte (125 is 7d); from 126 that byte holds 7e and two big-endian bytes follow; from 65536 it
  // holds 7f and eight follow. A client frame also sets the top bit of the second byte, so 7d
  // becomes fd, and appends the four mask bytes. The leading 82 is the final-fragment bit 80 plus
  // opcode 2 for binary.
  std::vector<Case> cases = {
      {0, false, "8200"},
      {125, false, "827d"},
      {125, true, "82fda1b2c3d4"},
      {126, false, "827e007e"},
      {65535, true, "82feffffa1b2c3d4"},
      {65536, false, "827f0000000000010000"},
      {65536, true, "82ff0000000000010000a1b2c3d4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::byte out[websocket::kMaxHeader];
    // The mask pointer selects the side: null writes a server header without the mask bit or key.
    // The returned size has to agree with HeaderSize, which works it out from the same length and
    // side without writing anything.
    size_t n = websocket::PutHeader(out, websocket::kBinary, c.length, c.client ? mask : nullptr);
    EXPECT_EQ(n, websocket::HeaderSize(c.length, c.client));
    EXPECT_EQ(Hex(std::span(out, n)), c.hex);
    websocket::FrameHeader h;
    // ParseHeader returns the number of bytes the header takes, and 0 when more input is needed. A
    // reader can therefore call it again as bytes arrive.
    EXPECT_EQ(websocket::ParseHeader(std::span(out, n), h), n);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.masked, c.client);
    EXPECT_TRUE(h.fin);
    EXPECT_EQ(h.opcode, websocket::kBinary);
    // Every shorter prefix is incomplete.
    for (size_t cut = 0; cut < n; ++cut) EXPECT_EQ(websocket::ParseHeader(std::span(out, cut), h), 0u);
  }
}

TEST(WebsocketFrame, MaskingMatchesBytewiseXorAtAnyOffset) {
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string plain = "Hello, WebSocket masking over more than eight bytes";
  // The offset is the position of the first byte within the payload, so a payload handled in
  // pieces stays in step with the mask. Only its low two bits pick the mask byte: offset 5 starts
  // at mask[1], as offset 1 does.
  for (uint64_t offset : {0u, 1u, 3u, 5u}) {
    std::string data = plain;
    websocket::Mask(std::as_writable_bytes(std::span(data)), mask, offset);
    for (size_t i = 0; i < data.size(); ++i)
      ASSERT_EQ(static_cast<uint8_t>(data[i]), static_cast<uint8_t>(plain[i]) ^ mask[(offset + i) & 3]) << i;
    // Masking while copying gives the same, the source left as it was.
    std::string copy(plain.size(), '\0');
    websocket::MaskInto(std::as_writable_bytes(std::span(copy)), std::as_bytes(std::span(plain)), mask, offset);
    EXPECT_EQ(copy, data) << offset;
  }
  // RFC 6455's example: "Hello" masked with 37 fa 21 3d.
  std::string hello = "Hello";
  // The fifth byte shows the mask wrapping round: 'o' is 6f, and 6f xor 37 gives 58, using mask[0]
  // again.
  websocket::Mask(std::as_writable_bytes(std::span(hello)), mask, 0);
  EXPECT_EQ(Hex(std::as_bytes(std::span(hello))), "7f9f4d5158");
}

TEST(WebsocketHandshake, EarlyDataIsUnpaddedBase64Url) {
  struct Case {
    std::string plain, text;
  };
  // The last case needs the two characters in which the URL alphabet differs: fb ff splits into
  // the six-bit values 62, 63 and 60, written "-_8", where plain base64 would give "+/8=".
  std::vector<Case> cases = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(websocket::EncodeEarlyData(std::as_bytes(std::span(c.plain))), c.text);
    auto back = websocket::DecodeEarlyData(c.text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.plain);
  }
  // Decoding is strict: padding is refused even after a complete group, a lone character carries
  // too few bits for a byte, and the plain base64 characters, spaces and query text are outside
  // the alphabet. Such text has to fail, not decode to something shorter.
  for (std::string bad : {"Zg==", "Zm9v=", "Z", "a+b/", "ab cd", "?ed=2048"})
    EXPECT_FALSE(websocket::DecodeEarlyData(bad).ok()) << bad;
}

TEST(WebsocketHandshake, AcceptKeyOfRfc6455) {
  EXPECT_EQ(websocket::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A key is 16 random bytes in padded base64, which makes 24 characters: five full groups of
  // three bytes and one byte left over.
  EXPECT_EQ(websocket::NewKey().size(), 24u);
}

TEST(WebsocketHandshake, ClientRequestOrder) {
  // The extra headers are given out of order, with one name repeated. The request puts them after
  // the handshake's own lines, sorted by name, and the two X-A values keep their given order, 1
  // before 3.
  http1::HeaderList headers = {{"X-B", "2"}, {"User-Agent", "ua"}, {"X-A", "1"}, {"X-A", "3"}};
  std::string req = websocket::ClientRequest("/ws?x", "example.com", "KEY", "chat", headers);
  EXPECT_EQ(req,
            "GET /ws?x HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: KEY\r\nSec-WebSocket-Protocol: chat\r\n"
            "User-Agent: ua\r\nX-A: 1\r\nX-A: 3\r\nX-B: 2\r\n\r\n");
}

TEST(WebsocketHandshake, ServerChecksOfTheRequest) {
  const std::string good =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  struct Case {
    std::string from, to;
    int status;  // 0: accepted
  };
  // Each case makes one replacement in the good request, so the status can be put down to that
  // change alone. A wrong method gives 405, a wrong version 426 and the other faults 400. The
  // first case changes nothing, and "keep-alive, Upgrade" in the base text shows that Connection
  // is read as a list.
  std::vector<Case> cases = {
      {"", "", 0},
      {"GET", "POST", 405},
      {"Upgrade: websocket", "Upgrade: h2c", 400},
      {"keep-alive, Upgrade", "keep-alive", 400},
      {"Version: 13", "Version: 8", 426},
      {"dGhlIHNhbXBsZSBub25jZQ==", "short", 400},
      {"Host: h\r\n", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    std::string text = good;
    if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
    auto req = http1::ParseRequestHead(text);
    // Every variant, even the one without Host, still has to parse. The refusals below thus come
    // from CheckRequest and not from the head parser.
    ASSERT_TRUE(req.ok()) << req.error().Text();
    auto refusal = websocket::CheckRequest(*req);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status);
  }
}

TEST(Http1Head, RequestsParsedAndRefused) {
  // The path is percent-decoded while target keeps the text as sent. Header lookup ignores case,
  // and the spaces around the value are dropped.
  auto req = http1::ParseRequestHead("GET /a%20b?q=1 HTTP/1.1\r\nHost: x:80\r\nX-Y:  v \r\n\r\n");
  ASSERT_TRUE(req.ok()) << req.error().Text();
  EXPECT_EQ(req->path, "/a b");
  EXPECT_EQ(req->query, "q=1");
  EXPECT_EQ(req->target, "/a%20b?q=1");
  EXPECT_EQ(http1::FirstValue(req->headers, "x-y").value_or("?"), "v");
  // In order: a header line without a colon, a broken percent escape, two spaces after the method,
  // an unsupported version, a target without a leading slash, a bad character in the method, a
  // control byte in a value and an empty header name.
  for (std::string bad : {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", "GET /%zz HTTP/1.1\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n",
                          "GET / HTTP/2\r\n\r\n", "GET x HTTP/1.1\r\n\r\n", "G@T / HTTP/1.1\r\n\r\n",
                          "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", "GET / HTTP/1.1\r\n: v\r\n\r\n"})
    EXPECT_FALSE(http1::ParseRequestHead(bad).ok()) << bad;
  // The result is the offset just past the blank line: 14 bytes of request line plus two CRLF
  // pairs make 18, where "rest" begins. 0 means that the end has not arrived yet.
  EXPECT_EQ(http1::FindHeadEnd(std::as_bytes(std::span(std::string_view("GET / HTTP/1.1\r\n\r\nrest")))), 18u);
  EXPECT_EQ(http1::FindHeadEnd(std::as_bytes(std::span(std::string_view("GET / HTTP/1.1\r\n\r")))), 0u);
}

TEST(Http1Head, PathsAndNames) {
  struct Case {
    std::string configured, path;
  };
  // A configured path is one path and never a query, so its '?' is escaped to %3F. An escape that
  // is already valid stays as written instead of having its '%' escaped again.
  std::vector<Case> cases = {{"", "/"}, {"up", "/up"}, {"/ws", "/ws"}, {"/a?b", "/a%3Fb"}, {"/%41", "/%41"}};
  for (const auto& c : cases) EXPECT_EQ(*http1::RequestPath(c.configured), c.path) << c.configured;
  auto bad = http1::RequestPath("/%g1");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("parse path: ")) << bad.error().Text();
  // Each hyphen-separated part gets one capital and the rest turns lower case. This differs from
  // the Sec-WebSocket spelling that ClientRequest writes.
  EXPECT_EQ(http1::CanonicalName("sec-websocket-PROTOCOL"), "Sec-Websocket-Protocol");
  EXPECT_EQ(http1::CanonicalName("x-forwarded-for"), "X-Forwarded-For");
}

TEST(Http1Head, SourceAddressFromForwardedFor) {
  network::Socksaddr peer(boost::asio::ip::make_address("192.0.2.1"), 4000);
  struct Case {
    std::string header, source;
  };
  // The header supplies only the address; the port stays the peer's 4000. The first
  // comma-separated part that parses as an address is taken, brackets are removed and an
  // IPv4-mapped address becomes plain IPv4. A part with a leading space does not parse, so the
  // fourth case falls back to the peer.
  std::vector<Case> cases = {
      {"", "192.0.2.1:4000"},
      {"203.0.113.9, 10.0.0.1", "203.0.113.9:4000"},
      {"unknown,2001:db8::1", "[2001:db8::1]:4000"},
      {"unknown, 2001:db8::1", "192.0.2.1:4000"},
      {"[2001:db8::2]", "[2001:db8::2]:4000"},
      {"::ffff:198.51.100.7", "198.51.100.7:4000"},
  };
  for (const auto& c : cases) {
    http1::RequestHead req;
    if (!c.header.empty()) req.headers.emplace_back("X-Forwarded-For", c.header);
    EXPECT_EQ(http1::SourceAddress(req, peer).String(), c.source) << c.header;
  }
}

TEST(HTTPUpgrade, RequestLinesInOrder) {
  option::HeaderMap headers;
  headers["x-lower"] = option::OneOrMany<std::string>{"v"};
  headers["Host"] = option::OneOrMany<std::string>{"ignored"};
  headers["User-Agent"] = option::OneOrMany<std::string>{"agent"};
  headers["connection"] = option::OneOrMany<std::string>{"close"};
  headers["A"] = option::OneOrMany<std::string>{"1", "2"};
  // The Host argument wins over the configured Host, and the handshake's Connection replaces the
  // configured "close". After Host and User-Agent the names sort by byte value, so "x-lower",
  // which keeps its case, follows the capitalised ones.
  EXPECT_EQ(httpupgrade::UpgradeRequest("/up", "host:1", headers),
            "GET /up HTTP/1.1\r\nHost: host:1\r\nUser-Agent: agent\r\nA: 1\r\nA: 2\r\nConnection: Upgrade\r\n"
            "Upgrade: websocket\r\nx-lower: v\r\n\r\n");
  EXPECT_EQ(httpupgrade::UpgradeRequest("/", "h", {}),
            "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: Go-http-client/1.1\r\nConnection: Upgrade\r\n"
            "Upgrade: websocket\r\n\r\n");
}

TEST(HTTPUpgrade, ReplyChecks) {
  struct Case {
    std::string reply, error;
  };
  // The Upgrade value is matched without regard to case, but Connection has to be the single value
  // "Upgrade". A list is refused here, unlike in websocket::CheckRequest, and the error then names
  // the status line even though it is 101.
  std::vector<Case> cases = {
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\n\r\n", "v2ray-http-upgrade: unexpected status: 200 OK"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "v2ray-http-upgrade: unexpected status: 101 Switching Protocols"},
  };
  for (const auto& c : cases) {
    auto head = http1::ParseResponseHead(c.reply);
    ASSERT_TRUE(head.ok());
    // An error without text stands for an accepted reply.
    EXPECT_EQ(httpupgrade::CheckUpgradeReply(*head).Text(), c.error);
  }
}

}  // namespace
}  // namespace quorlane::v2ray
