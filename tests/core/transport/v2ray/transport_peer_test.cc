// The WebSocket and HTTPUpgrade transports against raw peers written here:
// early data byte-exact on the wire, control frames and close codes, the
// servers' rejection tables, oversized and slow heads, and no descriptor
// left open afterwards; gRPC-lite's echo between our ends.
#include <gtest/gtest.h>

#include <thread>

#include "core/common/network/socket_dial.h"
#include "core/common/network/task_group.h"
#include "core/transport/v2ray/transport.h"
#include "core/transport/v2ray/websocket/frame.h"
#include "core/transport/v2ray/websocket/handshake.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/transport/v2ray/loopback_dialer.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/support/wait_until.h"

namespace quorlane::v2ray {
namespace {

namespace asio = boost::asio;

// Echoes every stream it is handed and keeps how each one's reading ended.
class EchoHandler final : public adapter::UpstreamHandler {
 public:
  // Returns success as soon as the echo task is spawned, without waiting for the stream to end.
  // The last argument to Spawn closes the connection, so that stopping the group wakes an Echo
  // blocked in a read.
  network::Task<Error> NewStream(Context, network::ConnPtr conn, adapter::FlowEnds ends) override {
    {
      std::lock_guard lock(mu_);
      sources_.push_back(ends.source.String());
    }
    auto executor = conn->GetExecutor();
    tasks_.Spawn(executor, Echo(conn), [conn] { (void)conn->Close(); });
    co_return Error{};
  }
  // Only streams are expected here; a packet flow is closed and refused.
  network::Task<Error> NewPacketFlow(Context, network::PacketConnPtr conn, adapter::FlowEnds) override {
    (void)conn->Close();
    co_return network::ErrInvalidArgument();
  }
  // Hands out a copy made under the lock, because the tests poll it from their own thread while
  // echo tasks append to ends_.
  std::vector<std::string> Ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }
  network::TaskGroup tasks_;

 private:
  // Writes back whatever each read returned until one side fails. Only a failed read adds to
  // ends_, with its error text, "EOF" for an orderly close; a failed write leaves the loop without
  // an entry.
  network::Task<void> Echo(network::ConnPtr conn) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) {
        std::lock_guard lock(mu_);
        ends_.push_back(n.error().Text());
        break;
      }
      if (co_await conn->Write(std::span(buf).first(*n))) break;
    }
    (void)conn->Close();
  }
  // Guards both vectors below.
  std::mutex mu_;
  std::vector<std::string> sources_, ends_;
};

using v2raytest::LoopbackDialer;

// Blocking helpers for the raw peer.
std::string ReadHead(int fd) {
  // Reads one byte at a time so that nothing behind the blank line is consumed: frames or raw
  // bytes that follow the head stay in the socket for ReadExact. On a close, an error or 5 seconds
  // of silence it returns what it has, possibly an empty string.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1 || ::read(fd, &c, 1) != 1) break;
    head.push_back(c);
  }
  return head;
}
// Collects exactly n bytes over as many reads as it takes, waiting up to 5 seconds for each. On
// false, out still has size n but is only partly filled. With n of 0 it succeeds without touching
// the socket, which ReadFrame relies on for frames without extra header bytes or payload.
bool ReadExact(int fd, std::string& out, size_t n) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}
// Builds one whole frame as a client would send it. The fixed mask keeps the bytes the same on
// every run; passing masked as false gives the unmasked variant that one case sends.
std::string Frame(uint8_t opcode, const std::string& payload, bool masked = true) {
  const uint8_t mask[4] = {1, 2, 3, 4};
  std::string out(websocket::kMaxHeader, '\0');
  // The buffer starts at the largest header size and is cut to what was written: a masked payload
  // of 126 bytes needs 2 + 2 + 4 = 8 header bytes.
  size_t n = websocket::PutHeader(std::as_writable_bytes(std::span(out)), opcode, payload.size(), masked ? mask : nullptr);
  out.resize(n);
  std::string body = payload;
  if (masked) websocket::Mask(std::as_writable_bytes(std::span(body)), mask, 0);
  return out + body;
}
struct ReadFrameResult {
  // Opcodes have four bits on the wire, so 0xff marks a frame that could not be read and matches
  // no expected opcode.
  uint8_t opcode = 0xff;
  std::string payload;
};
// Reads the header in two steps, since its second byte tells how long the rest is. A failure at
// any step returns the default result, with opcode 0xff and no payload.
ReadFrameResult ReadFrame(int fd) {
  std::string two;
  if (!ReadExact(fd, two, 2)) return {};
  std::string rest;
  size_t len7 = static_cast<uint8_t>(two[1]) & 0x7f;
  // The values 126 and 127 announce a length field of 2 or 8 bytes; smaller values are the length
  // itself. For a masked frame of 952 bytes the second byte is 0xfe, giving len7 126, ext 2 and
  // mask 4.
  size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  size_t mask = (static_cast<uint8_t>(two[1]) & 0x80) ? 4 : 0;
  if (!ReadExact(fd, rest, ext + mask)) return {};
  std::string head = two + rest;
  websocket::FrameHeader h;
  websocket::ParseHeader(std::as_bytes(std::span(head)), h);
  ReadFrameResult out;
  out.opcode = h.opcode;
  if (!ReadExact(fd, out.payload, h.length)) return {};
  if (h.masked) websocket::Mask(std::as_writable_bytes(std::span(out.payload)), h.mask, 0);
  return out;
}
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Each line in extra has to bring its own CRLF, because the CRLF added after it is the blank line
// that ends the head.
std::string WsRequest(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + kKey + "\r\n" + extra + "\r\n";
}

// Runs one server transport on a loopback port, driven by the thread of io_, while the test thread
// plays the peer with blocking descriptors. Start and TearDown form a pair that a test may repeat
// to try several option sets.
class TransportPeerTest : public ::testing::Test {
 protected:
  void Start(option::V2RayTransportOptions options) {
    // Counted before the listener is opened, so that the listener and everything accepted through
    // it must be gone again when TearDown compares.
    fds_before_ = nettest::CountFds();
    handler_ = std::make_shared<EchoHandler>();  // a stopped group stops what it is given later
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        io_.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Binding to port 0 lets the kernel choose a free port, which is read back here for the
    // clients.
    port_ = acceptor->local_endpoint().port();
    auto server = NewServerTransport(Context::Background(), logger_, options, nullptr, handler_);
    // A failed ASSERT leaves only Start, not the test that called it.
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = *server;
    // The server and the acceptor are passed as parameters instead of captures. The lambda object
    // is a temporary that dies at the end of this statement, and captures would die with it, while
    // parameters are kept in the coroutine's own frame.
    serving_.Spawn(io_.executor(), [](ServerTransportPtr s, auto a) -> network::Task<void> {
      (void)co_await s->Serve(std::move(a));
    }(server_, acceptor));
  }
  // The order matters: closing the server ends Serve, stopping the handler's group ends the
  // echoes, and only after both groups have finished are the server dropped and the loop drained.
  // It has to stand being run twice, since one test calls it by hand before the fixture does;
  // server_ is null the second time.
  void TearDown() override {
    if (server_) (void)server_->Close();
    handler_->tasks_.StopAll();
    EXPECT_TRUE(serving_.Wait());
    EXPECT_TRUE(handler_->tasks_.Wait());
    server_.reset();
    io_.Drain();
    // Polls because descriptors may be closed a little later than the tasks end. The check is
    // skipped when Start never ran and the count is still 0.
    if (fds_before_) EXPECT_TRUE(testutil::WaitUntil([&] { return nettest::CountFds() <= fds_before_; }))
        << nettest::ListFds();
  }
  // A raw connection that has sent `request`; returns the reply's head.
  std::string Ask(int& fd, const std::string& request) {
    // The descriptor goes to the caller, who closes it before TearDown counts what is left open.
    fd = nettest::PosixConnect(port_);
    EXPECT_TRUE(nettest::WriteAll(fd, request));
    return ReadHead(fd);
  }
  // Waits for the text instead of looking once, because the server may log the rejection after the
  // peer already has its reply. Any line that contains the text counts.
  bool Logged(const std::string& text) {
    return testutil::WaitUntil([&] {
      for (const auto& l : logger_->Lines())
        if (l.text.find(text) != std::string::npos) return true;
      return false;
    });
  }

  nettest::IoThread io_;
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  // Set from the beginning so that TearDown has a handler to stop even if Start was not called;
  // Start replaces it.
  std::shared_ptr<EchoHandler> handler_ = std::make_shared<EchoHandler>();
  ServerTransportPtr server_;
  network::TaskGroup serving_;
  uint16_t port_ = 0;
  int fds_before_ = 0;
};

// With early above 0, an empty header name puts the early data on the path, and a given name moves
// it into that header.
option::V2RayTransportOptions WsOptions(uint32_t early = 0, std::string header = "") {
  option::V2RayTransportOptions o;
  o.type = "ws";
  o.websocket_options.path = "/ws";
  o.websocket_options.max_early_data = early;
  o.websocket_options.early_data_header_name = std::move(header);
  return o;
}

// Opens a new connection per case, sends the frames, and checks the first frame that comes back.
// It then checks either that the stream still echoes or how the server's read ended.
TEST_F(TransportPeerTest, WebsocketControlFramesAndCloseCodes) {
  Start(WsOptions());
  struct Case {
    const char* name;
    std::string send;
    uint8_t reply_opcode;
    std::string reply;
    std::string end;  // how the server's read ended; empty: still open
  };
  // Control payloads of 126 and 128 bytes still get their pong, although the WebSocket standard
  // stops at 125; 129 is refused. Close codes are big-endian: 03 e8 is 1000, 03 e9 is 1001, 03 ea
  // is 1002. A one-byte close payload cannot hold a code and is answered with 1002. The literal
  // before "bye" is split because the hex escape would otherwise swallow the b as another digit.
  std::vector<Case> cases = {
      {"ping 126", Frame(websocket::kPing, std::string(126, 'p')), websocket::kPong, std::string(126, 'p'), ""},
      {"ping 128", Frame(websocket::kPing, std::string(128, 'q')), websocket::kPong, std::string(128, 'q'), ""},
      {"unmasked ping", Frame(websocket::kPing, "u", false), websocket::kPong, "u", ""},
      {"text skipped", Frame(websocket::kText, "skip") + Frame(websocket::kBinary, "bin"), websocket::kBinary, "bin",
       ""},
      {"close 1000", Frame(websocket::kClose, "\x03\xe8"), websocket::kClose, "\x03\xe8", "EOF"},
      {"empty close", Frame(websocket::kClose, ""), websocket::kClose, "", "EOF"},
      {"close 1001", Frame(websocket::kClose, "\x03\xe9" "bye"), websocket::kClose, "\x03\xe9", "ws closed: 1001 bye"},
      {"bad close", Frame(websocket::kClose, "\x03"), websocket::kClose, "\x03\xea",
       "ws closed: 1002 invalid close frame"},
      // The stream's close after the failed read sends status 1000.
      {"ping 129", Frame(websocket::kPing, std::string(129, 'x')), websocket::kClose, "\x03\xe8", "frame too large"},
  };
  // Every stream records exactly one end; a stream left open ends when its
  // socket is closed, later: wait for it, so it is not taken for the next
  // case's end.
  size_t closed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At the top of a case, ends_ must hold one entry for each earlier connection. The third case,
    // for example, waits until the streams of the first two have both recorded their end.
    ASSERT_TRUE(testutil::WaitUntil([&] { return handler_->Ends().size() == closed; }));
    size_t ends = closed;
    int fd = -1;
    ASSERT_TRUE(Ask(fd, WsRequest("/ws")).starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    ASSERT_TRUE(nettest::WriteAll(fd, c.send));
    // Only one frame is read, so in the text case a reply of "bin" also proves that the text frame
    // before it was not echoed.
    auto got = ReadFrame(fd);
    EXPECT_EQ(got.opcode, c.reply_opcode);
    EXPECT_EQ(got.payload, c.reply);
    if (c.end.empty()) {
      // Still open: a binary frame comes back as one.
      ASSERT_TRUE(nettest::WriteAll(fd, Frame(websocket::kBinary, "after")));
      EXPECT_EQ(ReadFrame(fd).payload, "after");
    } else {
      // The close reply can arrive before the echo task has stored its error, hence the wait for a
      // new entry.
      ASSERT_TRUE(testutil::WaitUntil([&] { return handler_->Ends().size() > ends; }));
      EXPECT_EQ(handler_->Ends().back(), c.end);
    }
    ::close(fd);
    // Counts this connection whether its stream has already ended or is about to end because of
    // the close above.
    ++closed;
  }
}

// The options differ between cases, so each one gets a server of its own through Start and
// TearDown.
TEST_F(TransportPeerTest, WebsocketServerRequestChecks) {
  struct Case {
    const char* name;
    option::V2RayTransportOptions options;
    std::string request;
    std::string status;  // reply's status line
    std::string log;     // logged rejection, empty when accepted
    std::string first;   // bytes read first from an accepted stream
  };
  std::string early = "early bytes!";
  std::string encoded = websocket::EncodeEarlyData(std::as_bytes(std::span(early)));
  // Without a header name, whatever follows /ws in the target is taken as early data: "?a=b" fails
  // to decode and gives 400, and so does the padded "Zg==". With a header name the path has to
  // match exactly, so the same encoded suffix becomes a 404. The expected log "bad path: /ws" is
  // just the beginning of the logged path, which Logged accepts.
  std::vector<Case> cases = {
      {"exact path", WsOptions(), WsRequest("/ws"), "HTTP/1.1 101 Switching Protocols", "", ""},
      {"query without early data", WsOptions(), WsRequest("/ws?a=b"), "HTTP/1.1 400 Bad Request",
       "decode early data: ", ""},
      {"other path", WsOptions(), WsRequest("/other"), "HTTP/1.1 404 Not Found", "bad path: /other", ""},
      {"early data on the path", WsOptions(2048), WsRequest("/ws" + encoded), "HTTP/1.1 101 Switching Protocols", "",
       early},
      {"padded early data", WsOptions(2048), WsRequest("/wsZg=="), "HTTP/1.1 400 Bad Request", "decode early data: ",
       ""},
      {"early data in a header", WsOptions(2048, "Sec-WebSocket-Protocol"),
       WsRequest("/ws", "Sec-WebSocket-Protocol: " + encoded + "\r\n"), "HTTP/1.1 101 Switching Protocols", "", early},
      {"header mode checks the path", WsOptions(2048, "Sec-WebSocket-Protocol"), WsRequest("/ws" + encoded),
       "HTTP/1.1 404 Not Found", "bad path: /ws", ""},
      {"wrong version", WsOptions(), "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required", "upgrade websocket connection: websocket: unsupported version", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.options);
    int fd = -1;
    std::string head = Ask(fd, c.request);
    EXPECT_TRUE(head.starts_with(c.status + "\r\n")) << head;
    if (!c.log.empty()) EXPECT_TRUE(Logged("process connection from 127.0.0.1:")) << c.log;
    if (!c.log.empty()) EXPECT_TRUE(Logged(c.log)) << c.log;
    if (!c.first.empty()) {
      EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos);
      // The two searches give the same offset when the first Sec-WebSocket-Accept header carries
      // the value derived from kKey.
      EXPECT_EQ(head.find("Sec-WebSocket-Accept: " + websocket::AcceptKey(kKey)), head.find("Sec-WebSocket-Accept"));
      ASSERT_TRUE(nettest::WriteAll(fd, Frame(websocket::kBinary, "+rest")));
      auto echoed = ReadFrame(fd);
      std::string all = echoed.payload;
      // The echo may answer the early data and the frame separately or together. The 12 early
      // bytes and "+rest" make 17, so a first frame of 12 bytes means that another one has to be
      // read.
      if (all.size() < c.first.size() + 5) all += ReadFrame(fd).payload;
      EXPECT_EQ(all, c.first + "+rest") << (handler_->Ends().empty() ? "" : handler_->Ends().back());
    }
    ::close(fd);
    // Called by hand so that the next Start begins with its own server and descriptor count, and a
    // leak is reported under the case that caused it.
    TearDown();
  }
}

// One server takes all requests. The first row is accepted and the others depart from it in a
// single respect, which ties each rejection to one check.
TEST_F(TransportPeerTest, HTTPUpgradeRejectTable) {
  option::V2RayTransportOptions o;
  o.type = "httpupgrade";
  // Configured without a leading slash, yet requests for "/up" match.
  o.httpupgrade_options.path = "up";
  o.httpupgrade_options.host = "example.com";
  Start(o);
  auto req = [](std::string method, std::string path, std::string host, std::string headers) {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n";
  };
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  struct Case {
    std::string request, status, log;
  };
  // The host is compared with its port, so "example.com:443" is refused. The Connection header
  // must be the single word, in either case: "keep-alive, Upgrade" fails there, while the
  // lower-case "upgrade" gets past that check and fails on h2c. A Sec-WebSocket-Key marks a real
  // WebSocket client, which this transport turns away.
  std::vector<Case> cases = {
      {req("GET", "/up", "example.com", upgrade), "HTTP/1.1 101 Switching Protocols", ""},
      {req("GET", "/up", "example.com:443", upgrade), "HTTP/1.1 400 Bad Request", "bad host: example.com:443"},
      {req("GET", "/down", "example.com", upgrade), "HTTP/1.1 404 Not Found", "bad path: /down"},
      {req("POST", "/up", "example.com", upgrade), "HTTP/1.1 404 Not Found", "bad method: POST"},
      {req("GET", "/up", "example.com", "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"),
       "HTTP/1.1 404 Not Found", "not a upgrade request"},
      {req("GET", "/up", "example.com", "Connection: upgrade\r\nUpgrade: h2c\r\n"), "HTTP/1.1 404 Not Found",
       "not a websocket request"},
      {req("GET", "/up", "example.com", upgrade + "Sec-WebSocket-Key: " + kKey + "\r\n"), "HTTP/1.1 404 Not Found",
       "real websocket request received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = -1;
    std::string head = Ask(fd, c.request);
    EXPECT_TRUE(head.starts_with(c.status + "\r\n")) << head;
    if (c.log.empty()) {
      // The stream is raw from here on.
      ASSERT_TRUE(nettest::WriteAll(fd, "raw bytes"));
      std::string back;
      // The 9 bytes come back without a frame header around them, unlike the WebSocket echo.
      EXPECT_TRUE(ReadExact(fd, back, 9));
      EXPECT_EQ(back, "raw bytes");
    } else {
      EXPECT_TRUE(Logged(c.log));
    }
    ::close(fd);
  }
}

TEST_F(TransportPeerTest, BadHeadsAreRefusedAndClosed) {
  Start(WsOptions());
  // Over 1 MiB without a blank line: 431 and closed.
  int fd = nettest::PosixConnect(port_);
  // The value alone is 1048586 bytes, 10 more than 1 MiB, so the limit is passed whatever the rest
  // of the head adds.
  std::string big = "GET /ws HTTP/1.1\r\nX-Big: " + std::string((1 << 20) + 10, 'a');
  (void)nettest::WriteAll(fd, big);
  std::string reply;
  // Succeeds only once the server has closed its side, so this checks the closing as well as
  // collecting the reply.
  EXPECT_TRUE(nettest::ReadToEnd(fd, reply));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply.substr(0, 40);
  ::close(fd);
  // Garbage instead of a request line: 400 and closed.
  fd = nettest::PosixConnect(port_);
  (void)nettest::WriteAll(fd, "\x16\x03\x01 garbage\r\n\r\n");
  reply.clear();
  EXPECT_TRUE(nettest::ReadToEnd(fd, reply));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
  ::close(fd);
  // A peer that vanishes inside a frame ends the stream with an error.
  size_t ends = handler_->Ends().size();
  ASSERT_TRUE(Ask(fd, WsRequest("/ws")).starts_with("HTTP/1.1 101 "));
  // The whole frame has 1008 bytes, 8 of header and 1000 of payload. Sending 500 leaves the server
  // with a complete header and 492 payload bytes, in the middle of the frame.
  std::string frame = Frame(websocket::kBinary, std::string(1000, 'z'));
  (void)nettest::WriteAll(fd, frame.substr(0, 500));
  ::close(fd);
  ASSERT_TRUE(testutil::WaitUntil([&] { return handler_->Ends().size() > ends; }));
  // The kernel may report the vanished peer as a reset instead.
  std::string end = handler_->Ends().back();
  EXPECT_TRUE(end == "unexpected EOF" || end == "Connection reset by peer") << end;
}

TEST_F(TransportPeerTest, SlowHeadClosedAfterFifteenSeconds) {
  Start(WsOptions());
  int fd = nettest::PosixConnect(port_);
  // The blank line is missing, so the server keeps waiting for the rest of the head.
  ASSERT_TRUE(nettest::WriteAll(fd, "GET /ws HTTP/1.1\r\nHost: h\r\n"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nettest::EndOf(fd, std::chrono::seconds(20)), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  // The clock starts after connecting and sending, so slightly less than the server's 15 seconds
  // may be measured; the upper bound leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::seconds(14));
  EXPECT_LE(waited, std::chrono::seconds(18));
  ::close(fd);
}

// Our client's first write of 3000 bytes with max_early_data 2048: the
// request carries the first 2048 bytes, the other 952 follow as one frame.
TEST(WebsocketEarlyData, FirstWriteSplitByteExact) {
  // Runs the same write with the early data on the path and then in a header; the frame that
  // follows must be the same in both.
  for (bool header : {false, true}) {
    SCOPED_TRACE(header ? "header" : "path");
    nettest::IoThread io;
    nettest::PosixListener listener;
    std::string data = nettest::Pattern(3000, 5);
    std::string head;
    ReadFrameResult frame;
    std::string frame_header;
    // The raw server runs on its own thread and fills head, frame_header and frame, which the test
    // reads only after the join.
    std::thread peer([&] {
      int fd = listener.Accept();
      head = ReadHead(fd);
      size_t at = head.find("Sec-WebSocket-Key: ");
      // The header name with its colon and space takes 19 characters, and a key is always 24, the
      // base64 form of 16 bytes. The client would refuse a reply whose accept value did not match
      // its key.
      std::string key = head.substr(at + 19, 24);
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + websocket::AcceptKey(key) + "\r\n\r\n";
      (void)nettest::WriteAll(fd, reply);
      std::string raw;
      // A masked frame of this size has 8 header bytes: 2 fixed, 2 of length and 4 of mask. Only
      // the first 4 are kept for comparison, since the mask is the client's choice; all 8 are
      // parsed to unmask the payload.
      if (ReadExact(fd, raw, 8)) frame_header = raw.substr(0, 4);
      std::string payload;
      // 3000 bytes minus the 2048 carried by the request leaves 952.
      if (ReadExact(fd, payload, 952)) {
        websocket::FrameHeader h;
        websocket::ParseHeader(std::as_bytes(std::span(raw)), h);
        websocket::Mask(std::as_writable_bytes(std::span(payload)), h.mask, 0);
        frame.payload = payload;
      }
      ::close(fd);
    });
    auto options = WsOptions(2048, header ? "Sec-WebSocket-Protocol" : "");
    auto client = NewClientTransport(Context::Background(), std::make_shared<LoopbackDialer>(), listener.addr(),
                                     options, nullptr);
    ASSERT_TRUE(client.ok());
    auto err = nettest::Await(io, [&]() -> network::Task<Result<bool>> {
      auto conn = co_await (*client)->DialContext(Context::Background());
      if (!conn) co_return conn.error();
      // The error is kept until the connection is closed. Reading before closing holds the
      // connection open until the peer has taken the frame and hung up.
      Error e = co_await (*conn)->Write(std::as_bytes(std::span(data)));
      std::byte b[1];
      (void)co_await (*conn)->Read(b);  // the peer's close
      (void)(*conn)->Close();
      if (e) co_return e;
      co_return true;
    });
    peer.join();
    EXPECT_TRUE(err.ok()) << err.error().Text();
    std::string encoded = websocket::EncodeEarlyData(std::as_bytes(std::span(data).first(2048)));
    if (header) {
      EXPECT_TRUE(head.starts_with("GET /ws HTTP/1.1\r\n")) << head.substr(0, 80);
      EXPECT_NE(head.find("\r\nSec-WebSocket-Protocol: " + encoded + "\r\n"), std::string::npos);
    } else {
      EXPECT_TRUE(head.starts_with("GET /ws" + encoded + " HTTP/1.1\r\n")) << head.substr(0, 80);
      EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos);
    }
    EXPECT_NE(head.find("\r\nUser-Agent: Go-http-client/1.1\r\n"), std::string::npos);
    // 0x82 is a final binary frame, 0xfe is the mask bit with length marker 126, and 03 b8 is 952.
    // A remainder split over several frames would show a smaller length here.
    EXPECT_EQ(frame_header, std::string("\x82\xfe\x03\xb8", 4));
    EXPECT_TRUE(frame.payload == data.substr(2048));
  }
}

}  // namespace
}  // namespace quorlane::v2ray

namespace quorlane::v2ray {
namespace {

// gRPC-lite between our client and server: every size of write comes back
// intact, from an empty message's neighbours to several HTTP/2 windows.
TEST_F(TransportPeerTest, GrpcEchoesEverySize) {
  option::V2RayTransportOptions options;
  options.type = "grpc";
  options.grpc_options.service_name = "svc";
  Start(options);
  auto client = NewClientTransport(Context::Background(), std::make_shared<LoopbackDialer>(),
                                   network::Socksaddr::FromEndpoint(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_)),
                                   options, nullptr);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // HTTP/2 flow control starts with a window of 65535 bytes, so 70000 already needs an update, and
  // 3 << 20, or 3145728 bytes, needs many. All sizes go through the same client, each on a
  // connection of its own.
  for (size_t size : {1u, 100u, 4096u, 70000u, 3u << 20}) {
    SCOPED_TRACE(size);
    std::string data = nettest::Pattern(size, 3);
    auto got = nettest::Await(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await (*client)->DialContext(Context::Background());
      if (!conn) co_return conn.error();
      // The result is stored first so that the connection is closed whether the exchange worked or
      // not.
      auto out = co_await tlstest::Exchange(**conn, data, data.size());
      (void)(*conn)->Close();
      co_return out;
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == data);
  }
  (void)(*client)->Close();
}

}  // namespace
}  // namespace quorlane::v2ray

namespace quorlane::v2ray {
namespace {

// Dials the one address it was made with, whatever it is asked for.
class FixedDialer final : public network::Dialer {
 public:
  explicit FixedDialer(network::Socksaddr to) : to_(to) {}
  // Ignoring the requested address lets a test give the transport a name such as gateway.test,
  // which then shows up in the Host header, without that name ever being resolved.
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string, network::Socksaddr) override {
    auto conn = co_await network::DialTcp(ctx, to_);
    if (!conn) co_return conn.error();
    co_return network::ConnPtr(std::move(*conn));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return network::ErrUnsupported();
  }

 private:
  network::Socksaddr to_;
};

// An empty method leaves the choice to the transport: the client then sends PUT.
option::V2RayTransportOptions HttpOptions(std::string path, std::vector<std::string> hosts = {},
                                          std::string method = "") {
  option::V2RayTransportOptions o;
  o.type = "http";
  o.http_options.path = std::move(path);
  o.http_options.host = option::OneOrMany<std::string>(std::move(hosts));
  o.http_options.method = std::move(method);
  return o;
}

// The plain-mode client against a raw server: the head it sends with the
// first write, and how it reads what comes behind the response head.
TEST(HTTPTransportClient, PlainRequestsAndResponses) {
  struct Case {
    const char* name;
    option::V2RayTransportOptions options;
    network::Socksaddr server;
    std::string first_write;
    std::vector<std::string> head_has;
    std::string reply;         // the raw server's answer, one segment
    std::vector<size_t> reads;  // sizes of the 4-byte reads, or
    std::string error;          // the first read's error
  };
  auto with_headers = HttpOptions("/x");
  with_headers.http_options.headers["x-custom"] = option::OneOrMany<std::string>(std::vector<std::string>{"a", "b"});
  auto domain = network::Socksaddr::FromFqdn("gateway.test", 443);
  // Ten bytes behind the head, read 4 at a time, give 4, 4 and 2. A path of "abc" gains its slash,
  // and port 443 does not appear in Host. Several values of one header are joined with a comma.
  // The chunked response still yields "ab" as it stands, so the body is not parsed as chunks. The
  // 404 surfaces on the first read, not on the write.
  std::vector<Case> cases = {
      {"defaults", HttpOptions("abc"), domain, "", {"PUT /abc HTTP/1.1\r\n", "\r\nHost: gateway.test\r\n"},
       "HTTP/1.1 200 OK\r\n\r\n0123456789", {4, 4, 2}, ""},
      {"header values", with_headers, domain, "hi", {"\r\nX-Custom: a, b\r\n", "\r\n\r\nhi"},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nab", {2}, ""},
      {"one host, a method", HttpOptions("/p", {"front.test"}, "POST"), domain, "x",
       {"POST /p HTTP/1.1\r\n", "\r\nHost: front.test\r\n"}, "HTTP/1.1 404 Not Found\r\n\r\n", {},
       "v2ray-http: unexpected status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::IoThread io;
    nettest::PosixListener listener;
    std::string head;
    std::thread peer([&] {
      int fd = listener.Accept();
      head = ReadHead(fd);
      std::string first;
      // In the defaults case the first write is empty, and the peer still has to receive a
      // complete head before it answers.
      if (!c.first_write.empty()) (void)ReadExact(fd, first, c.first_write.size());
      head += first;
      (void)nettest::WriteAll(fd, c.reply);
      // Keeps the server's side open while the client reads, so that the client sees only the
      // prepared reply and no early close.
      std::string rest;
      (void)ReadExact(fd, rest, 1);  // until the client closes
      ::close(fd);
    });
    auto client = NewClientTransport(Context::Background(), std::make_shared<FixedDialer>(listener.addr()), c.server,
                                     c.options, nullptr);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    std::vector<size_t> reads;
    std::vector<bool> through;
    auto err = nettest::Await(io, [&]() -> network::Task<Result<bool>> {
      auto conn = co_await (*client)->DialContext(Context::Background());
      if (!conn) co_return conn.error();
      // The request head has not been sent when DialContext returns; it leaves with the first
      // write, even an empty one, after which the flag must be off.
      EXPECT_TRUE((*conn)->Layer().early && (*conn)->Layer().early->NeedHandshakeForWrite());
      Error e = co_await (*conn)->Write(std::as_bytes(std::span(c.first_write)));
      EXPECT_FALSE((*conn)->Layer().early->NeedHandshakeForWrite());
      // Stops at the expected number of reads, because one more would wait for bytes the peer
      // never sends.
      while (!e && reads.size() < c.reads.size()) {
        std::byte b[4];
        auto n = co_await (*conn)->Read(b);
        if (!n) {
          e = n.error();
          break;
        }
        reads.push_back(*n);
        through.push_back((*conn)->Layer().reads_through);
      }
      // Error cases list no read sizes, so a single read is made here to bring out the error.
      if (!e && c.reads.empty()) {
        std::byte b[4];
        auto n = co_await (*conn)->Read(b);
        if (!n) e = n.error();
      }
      (void)(*conn)->Close();
      if (e) co_return e;
      co_return true;
    });
    peer.join();
    for (const auto& part : c.head_has) EXPECT_NE(head.find(part), std::string::npos) << part << " in " << head;
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << err.error().Text();
      EXPECT_EQ(reads, c.reads);
      // Copies may pass the layer only once the cached bytes are used up.
      ASSERT_FALSE(through.empty());
      EXPECT_TRUE(through.back());
      // For reads of 4, 4 and 2 the flags must be false, false, true. Writing i + 1 < size avoids
      // subtracting from an unsigned size.
      for (size_t i = 0; i + 1 < through.size(); ++i) EXPECT_FALSE(through[i]) << i;
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.error().Text(), c.error);
    }
  }
}

// The server's HTTP/1.1 side with raw requests: the checks and their
// statuses, the response headers, and the order in which a declared body
// and bytes sent with the head reach the stream.
TEST_F(TransportPeerTest, HTTPServerRequests) {
  // The path works as a prefix: "/abcdef" and "/abc/x" pass, "/ab" does not. With the method left
  // empty, PUT, GET and POST are all accepted.
  auto options = HttpOptions("/abc", {"gw.test"}, "");
  options.http_options.headers["x-one"] = option::OneOrMany<std::string>(std::vector<std::string>{"1", "2"});
  Start(options);
  auto req = [](std::string method, std::string path, std::string host, std::string extra = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
  };
  struct Case {
    std::string request, status, log, echo;  // echo: what the stream reads first
  };
  // A declared body is handed to the stream ahead of what follows it, so "BODY!" and "stream" are
  // echoed as 11 consecutive bytes. Bytes behind a head that declares no length are stream data
  // too. A declared length of 70000 is over the limit and gets no response at all, only a log
  // line.
  std::vector<Case> cases = {
      {req("PUT", "/abcdef", "gw.test"), "HTTP/1.1 200 OK", "", ""},
      {req("GET", "/abc/x", "gw.test"), "HTTP/1.1 200 OK", "", ""},
      {req("PUT", "/ab", "gw.test"), "HTTP/1.1 404 Not Found", "bad path: /ab", ""},
      {req("PUT", "/abc", "gw.test:80"), "HTTP/1.1 400 Bad Request", "bad host: gw.test:80", ""},
      {req("POST", "/abc", "gw.test", "Content-Length: 5\r\n") + "BODY!stream", "HTTP/1.1 200 OK", "",
       "BODY!stream"},
      {req("PUT", "/abc", "gw.test") + "early", "HTTP/1.1 200 OK", "", "early"},
      {req("PUT", "/abc", "gw.test", "Content-Length: 70000\r\n"), "", "request body of 70000 bytes is over", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    int fd = -1;
    std::string head = Ask(fd, c.request);
    if (!c.status.empty()) {
      EXPECT_TRUE(head.starts_with(c.status + "\r\n")) << head;
    } else {
      // ReadHead returns an empty string when not a single byte arrives.
      EXPECT_EQ(head, "");
    }
    if (c.log.empty()) {
      EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << head;
      // Of the configured values "1" and "2" the server sends the last, whereas the client joins
      // its values into one line.
      EXPECT_NE(head.find("\r\nX-One: 2\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
      if (!c.echo.empty()) {
        std::string back;
        EXPECT_TRUE(ReadExact(fd, back, c.echo.size()));
        EXPECT_EQ(back, c.echo);
      }
      // After the bytes sent with the request have been echoed, the connection must go on as a
      // plain stream in both directions.
      ASSERT_TRUE(nettest::WriteAll(fd, "raw"));
      std::string back;
      EXPECT_TRUE(ReadExact(fd, back, 3));
      EXPECT_EQ(back, "raw");
    } else {
      EXPECT_TRUE(Logged(c.log)) << c.log;
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace quorlane::v2ray
