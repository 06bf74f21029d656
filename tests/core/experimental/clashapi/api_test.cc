// The controller's HTTP and WebSocket API of a started core, driven by
// peers: curl for plain requests and python3's websockets client for the
// streams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/experimental/clashapi/errors.h"
#include "core/transport/listener/errors.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/experimental/cachefile/cachefile_test_util.h"
#include "tests/core/experimental/clashapi/curl.h"
#include "tests/core/experimental/clashapi/spawn.h"
#include "tests/core/experimental/started_core.h"
#include "tests/support/wait_until.h"

namespace quorlane::clashapi {
namespace {

using namespace std::chrono_literals;
using testing::RunPeer;

using testing::ParseCurl;
using testing::Reply;

// The "inuse" figure of a "/memory" message.
uint64_t InUse(const std::string& line) {
  auto json = nlohmann::json::parse(line, nullptr, false);
  return json.is_object() && json["inuse"].is_number_unsigned() ? json["inuse"].get<uint64_t>() : 0;
}

// Sanitizers replace the allocator, which then reports no memory figure.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryFigure = false;
#else
constexpr bool kMemoryFigure = true;
#endif

class ClashAPITest : public ::testing::Test {
 protected:
  // Starts a core whose controller listens on a free loopback port;
  // `members` are further members of its "clash_api" object.
  void StartServer(const std::string& members) {
    std::string clash_api = R"("external_controller": "127.0.0.1:0")";
    if (!members.empty()) clash_api += ", " + members;
    Error err = core_.Start(experimental_testing::CoreDocument(dir_.path(), clash_api));
    ASSERT_FALSE(err) << err.Text();
    base_ = core_.Base();
    ASSERT_FALSE(base_.empty());
  }
  void TearDown() override { EXPECT_FALSE(core_.Close()); }

  Reply Curl(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"curl", "-s", "-i", "-m", "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://" + base_ + path);
    return ParseCurl(RunPeer(argv).out);
  }

  // Runs the websockets client over `path`: it prints each of the first
  // `count` messages on a line, then "closed" and the close code if the
  // server ends the stream first. The server never reads, so the client's
  // own close handshake only waits out its short close time-out.
  std::vector<std::string> WebSocketArgs(const std::string& path, int count, std::vector<std::string> headers = {}) {
    std::string script = R"(
import asyncio, sys, websockets
async def main():
    headers = [tuple(h.split(': ', 1)) for h in sys.argv[3:]]
    async with websockets.connect(sys.argv[1], extra_headers=headers, open_timeout=5, close_timeout=1) as ws:
        try:
            for _ in range(int(sys.argv[2])):
                print(await asyncio.wait_for(ws.recv(), 5), end='', flush=True)
        except websockets.ConnectionClosed as e:
            print('closed', e.code, flush=True)
asyncio.run(main())
)";
    std::vector<std::string> argv{
        "timeout", "15", "/usr/bin/python3", "-c", script, "ws://" + base_ + path, std::to_string(count)};
    argv.insert(argv.end(), headers.begin(), headers.end());
    return argv;
  }
  testing::Output WebSocket(const std::string& path, int count, std::vector<std::string> headers = {}) {
    return RunPeer(WebSocketArgs(path, count, std::move(headers)), 15s);
  }

  cachefile::testing::TempDir dir_;
  experimental_testing::StartedCore core_;
  std::string base_;
};

TEST_F(ClashAPITest, AuthenticationMatrix) {
  StartServer(R"("secret": "s3cret")");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    int want;
  };
  const Case cases[] = {
      {"no credentials", "/version", {}, 401},
      {"right token", "/version", {"Authorization: Bearer s3cret"}, 200},
      {"wrong token", "/version", {"Authorization: Bearer s3cre"}, 401},
      {"lower-case scheme", "/version", {"Authorization: bearer s3cret"}, 401},
      {"two blanks", "/version", {"Authorization: Bearer  s3cret"}, 401},
      {"no blank", "/version", {"Authorization: Bearers3cret"}, 401},
      {"query token without upgrade", "/version?token=s3cret", {}, 401},
      {"query token with upgrade", "/version?token=s3cret", {"Upgrade: websocket"}, 200},
      {"wrong query token beats right header",
       "/version?token=nope",
       {"Upgrade: websocket", "Authorization: Bearer s3cret"},
       401},
      {"empty query token falls back to header",
       "/version?token=",
       {"Upgrade: websocket", "Authorization: Bearer s3cret"},
       200},
      {"upgrade in other case ignores the query", "/version?token=s3cret", {"Upgrade: WebSocket"}, 401},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra;
    for (const auto& h : c.headers) extra.insert(extra.end(), {"-H", h});
    Reply reply = Curl(c.path, extra);
    EXPECT_EQ(reply.status, c.want) << c.name;
    if (c.want == 401) {
      EXPECT_EQ(reply.body, "{\"message\":\"Unauthorized\"}\n") << c.name;
      EXPECT_NE(reply.headers.find("content-type: application/json\n"), std::string::npos) << c.name;
    }
  }
}

TEST_F(ClashAPITest, NoSecretLetsEveryRequestIn) {
  StartServer("");
  EXPECT_EQ(Curl("/version").status, 200);
  EXPECT_EQ(Curl("/version", {"-H", "Authorization: Bearer anything"}).status, 200);
  // On a loopback address the missing secret is not worth a warning.
  std::string log = experimental_testing::ReadFile(dir_.File("core.log"));
  EXPECT_NE(log.find("INFO clash-api: restful api listening at " + base_ + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("no secret"), std::string::npos) << log;
}

TEST_F(ClashAPITest, FixedRepliesAndUnknownRoutes) {
  StartServer(R"("secret": "s3cret")");
  const std::vector<std::string> auth{"-H", "Authorization: Bearer s3cret"};
  Reply hello = Curl("/", auth);
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "{\"hello\":\"clash\"}\n");
  Reply version = Curl("/version", auth);
  EXPECT_EQ(version.body, "{\"meta\":true,\"premium\":true,\"version\":\"quorlane unknown\"}\n");
  EXPECT_NE(version.headers.find("content-type: application/json\n"), std::string::npos);

  // Unknown paths and methods are answered before authentication.
  Reply missing = Curl("/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(Curl("/version/", auth).status, 404);
  EXPECT_EQ(Curl("/version", {"-X", "POST"}).status, 405);
  EXPECT_EQ(Curl("/logs", {"-X", "DELETE"}).status, 405);
}

TEST_F(ClashAPITest, GreetingRedirectsBrowsersToTheDashboard) {
  StartServer(R"("external_ui": "ui")");
  Reply browser = Curl("/");
  EXPECT_EQ(browser.status, 307);
  EXPECT_NE(browser.headers.find("location: /ui/\n"), std::string::npos);
  Reply client = Curl("/", {"-H", "Content-Type: application/json"});
  EXPECT_EQ(client.status, 200);
  EXPECT_EQ(client.body, "{\"hello\":\"clash\"}\n");
}

// Preflights are answered by the cross-origin layer even with a secret set
// and no credentials sent; the grant depends on origin, method and headers.
TEST_F(ClashAPITest, CrossOriginPreflight) {
  StartServer(R"("secret": "s3cret", "access_control_allow_origin": ["http://dash.test", "https://*.example.com"],)"
              R"("access_control_allow_private_network": true)");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::vector<std::string> want;  // present headers
    bool granted;
  };
  const std::string vary = "vary: origin, access-control-request-method, access-control-request-headers";
  const Case cases[] = {
      {"listed origin",
       {"Origin: http://dash.test", "Access-Control-Request-Method: get",
        "Access-Control-Request-Headers: Authorization, content-type"},
       {vary, "access-control-allow-origin: http://dash.test", "access-control-allow-methods: get",
        "access-control-allow-headers: authorization, content-type", "access-control-max-age: 300"},
       true},
      {"wildcard origin with private network",
       {"Origin: https://Panel.Example.com", "Access-Control-Request-Method: DELETE",
        "Access-Control-Request-Private-Network: true"},
       {"access-control-allow-origin: https://panel.example.com", "access-control-allow-private-network: true"},
       true},
      {"other origin", {"Origin: http://evil.test", "Access-Control-Request-Method: GET"}, {vary}, false},
      {"header not allowed",
       {"Origin: http://dash.test", "Access-Control-Request-Method: GET", "Access-Control-Request-Headers: X-Foo"},
       {vary},
       false},
      {"method not allowed", {"Origin: http://dash.test", "Access-Control-Request-Method: TRACE"}, {vary}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra{"-X", "OPTIONS"};
    for (const auto& h : c.headers) extra.insert(extra.end(), {"-H", h});
    Reply reply = Curl("/version", extra);
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, "") << c.name;
    for (const auto& h : c.want) EXPECT_NE(reply.headers.find(h + "\n"), std::string::npos) << c.name << ": " << h;
    EXPECT_EQ(reply.headers.find("access-control-allow-origin") != std::string::npos, c.granted) << c.name;
  }
  // A plain cross-origin request is marked, then refused by authentication.
  Reply plain = Curl("/version", {"-H", "Origin: http://dash.test"});
  EXPECT_EQ(plain.status, 401);
  EXPECT_NE(plain.headers.find("access-control-allow-origin: http://dash.test\n"), std::string::npos);
  EXPECT_NE(plain.headers.find("vary: origin\n"), std::string::npos);
}

// "/traffic" counts what the core's tracker counts on a routed loopback
// connection, per second from the start of the stream; "/memory" reports
// 0 first, then the tracker's memory figure.
TEST_F(ClashAPITest, TrafficAndMemoryStreamsOverWebSocket) {
  StartServer(R"("secret": "s3cret")");
  nettest::IoThread io;
  boost::asio::ip::tcp::acceptor acceptor(io.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  int client = nettest::PosixConnect(acceptor.local_endpoint().port());
  ASSERT_GE(client, 0);
  auto accepted = nettest::AcceptOne(io, acceptor, client);
  auto tracked = core_.server()->RoutedConnection(Context::Background(), accepted.first, {}, nullptr, nullptr);
  ASSERT_NE(tracked, accepted.first) << "the controller wraps routed connections";
  // Reads `up` bytes the client sent through the tracker, then sends it `down` bytes.
  auto exchange = [&](size_t up, size_t down) {
    ASSERT_TRUE(nettest::WriteAll(client, std::string(up, 'u')));
    io.Run([&]() -> network::Task<void> {
      std::vector<std::byte> buf(4096);
      size_t got = 0;
      while (got < up) {
        auto n = co_await tracked->Read(buf);
        if (!n.ok() || *n == 0) break;
        got += *n;
      }
      EXPECT_EQ(got, up);
      const std::string reply(down, 'd');
      Error written = co_await tracked->Write(std::as_bytes(std::span(reply.data(), reply.size())));
      EXPECT_FALSE(written) << written.Text();
    });
  };
  exchange(50, 20);  // before the stream: never reported

  auto start = std::chrono::steady_clock::now();
  testing::Child traffic(WebSocketArgs("/traffic?token=s3cret", 3));
  auto first = traffic.ReadLine(10s);
  ASSERT_TRUE(first);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);  // nothing is sent at the start
  EXPECT_EQ(*first, R"({"up":0,"down":0})");

  exchange(1000, 300);
  // The bytes land in the next message or, under load, the one after it.
  int64_t up = 0, down = 0;
  for (int i = 0; i < 2; ++i) {
    auto line = traffic.ReadLine(10s);
    ASSERT_TRUE(line) << i;
    auto json = nlohmann::json::parse(*line);
    up += json["up"].get<int64_t>();
    down += json["down"].get<int64_t>();
  }
  EXPECT_EQ(up, 1000);
  EXPECT_EQ(down, 300);
  auto manager = core_.server()->TrafficManager();
  EXPECT_EQ(manager->Total(), std::make_pair(int64_t{1050}, int64_t{320}));
  auto open = manager->Connections();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]->upload->load(), 1050);
  EXPECT_EQ(open[0]->download->load(), 320);
  EXPECT_EQ(open[0]->chain, std::vector<std::string>{"direct"}) << "the core's fallback outbound";
  EXPECT_FALSE(tracked->Close());
  ::close(client);

  auto memory = WebSocket("/memory", 2, {"Authorization: Bearer s3cret"});
  std::istringstream lines(memory.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, R"({"inuse":0,"oslimit":0})");
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_NE(line.find(R"("oslimit":0})"), std::string::npos) << line;
  if (kMemoryFigure) {
    EXPECT_GT(InUse(line), 0u) << line;
  }
  auto refused = WebSocket("/memory?token=wrong", 1);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.out, "");
}

// An "Upgrade" header in other letter case gets the plain HTTP stream.
TEST_F(ClashAPITest, PlainHTTPStream) {
  StartServer("");
  testing::Child curl({"curl", "-s", "-N", "-m", "10", "-H", "Upgrade: WebSocket", "http://" + base_ + "/memory"});
  auto first = curl.ReadLine(10s);
  auto second = curl.ReadLine(10s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, R"({"inuse":0,"oslimit":0})");
  EXPECT_NE(second->find(R"("oslimit":0})"), std::string::npos) << *second;
  if (kMemoryFigure) {
    EXPECT_GT(InUse(*second), 0u) << *second;
  }
}

TEST_F(ClashAPITest, LogStreamFiltersByLevel) {
  StartServer("");
  Reply bad = Curl("/logs?level=verbose");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}\n");

  testing::Child client({"timeout", "15", "/usr/bin/python3", "-c", R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], open_timeout=5, close_timeout=1) as ws:
        for _ in range(3):
            print(await asyncio.wait_for(ws.recv(), 5), end='', flush=True)
asyncio.run(main())
)",
                         "ws://" + base_ + "/logs?level=warning"});
  // Log until the client has subscribed and read its messages.
  std::atomic<bool> done{false};
  std::thread logger([&] {
    auto log = core_.core().LogFactory()->NewLogger("probe");
    for (int i = 0; i < 100 && !done; ++i) {
      log->Info("info line");
      log->Warn("warn line");
      log->Error("error line");
      std::this_thread::sleep_for(100ms);
    }
  });
  auto out = client.Wait(15s);
  done = true;
  logger.join();
  std::istringstream lines(out.out);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    ++seen;
    EXPECT_TRUE(line == R"({"type":"warn","payload":"[probe] warn line"})" ||
                line == R"({"type":"error","payload":"[probe] error line"})" ||
                line.find("\"type\":\"warn\"") != std::string::npos ||
                line.find("\"type\":\"error\"") != std::string::npos)
        << line;
    EXPECT_EQ(line.find("info line"), std::string::npos) << line;
  }
  EXPECT_EQ(seen, 3) << out.out;
}

// Log streams of clients that went away end within a moment on a quiet
// core, as the ticking streams do: a client that closes its socket, and a
// WebSocket client that sends its close frame and waits.
TEST_F(ClashAPITest, AbandonedLogStreamsEndPromptly) {
  StartServer("");
  auto port = static_cast<uint16_t>(std::stoi(base_.substr(base_.rfind(':') + 1)));
  auto open_stream = [&](bool websocket) {
    int fd = nettest::PosixConnect(port);
    std::string request = "GET /logs HTTP/1.1\r\nHost: " + base_ + "\r\n";
    if (websocket)
      request +=
          "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n";
    EXPECT_TRUE(nettest::WriteAll(fd, request + "\r\n"));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
    EXPECT_NE(head.find(websocket ? " 101 " : " 200 "), std::string::npos) << head;
    return fd;
  };
  const int before = nettest::CountFds();
  for (int i = 0; i < 20; ++i) ::close(open_stream(i % 2 == 0));
  // A masked close frame with no payload.
  int polite = open_stream(true);
  ASSERT_TRUE(nettest::WriteAll(polite, std::string("\x88\x80\x01\x02\x03\x04", 6)));
  std::string rest;
  EXPECT_TRUE(nettest::ReadToEnd(polite, rest, 3s)) << "the server ends the stream";
  ::close(polite);
  EXPECT_TRUE(testutil::WaitUntil([&] { return nettest::CountFds() <= before; })) << nettest::ListFds();
}

// Closing the core ends open streams at once: a WebSocket with a close
// frame, a plain HTTP stream with its last chunk; then nothing listens.
TEST_F(ClashAPITest, CloseEndsOpenStreams) {
  StartServer("");
  testing::Child client({"timeout", "15", "/usr/bin/python3", "-c", R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], open_timeout=5, close_timeout=1) as ws:
        try:
            while True:
                print(await asyncio.wait_for(ws.recv(), 10), end='', flush=True)
        except websockets.ConnectionClosed as e:
            print('closed', e.code, flush=True)
asyncio.run(main())
)",
                         "ws://" + base_ + "/traffic"});
  testing::Child plain({"curl", "-s", "-N", "-m", "15", "http://" + base_ + "/logs"});
  ASSERT_EQ(client.ReadLine(10s), R"({"up":0,"down":0})");
  EXPECT_EQ(Curl("/version").status, 200) << "requests are served while streams are open";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(core_.Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(client.Wait(10s).out, "closed 1000\n");
  EXPECT_EQ(plain.Wait(10s).exit_code, 0) << "the chunked reply ends properly";
  EXPECT_EQ(RunPeer({"curl", "-s", "-m", "2", "http://" + base_ + "/version"}).exit_code, 7);  // refused
}

// A port another program holds fails the start with a kind that callers
// tell from a refused configuration: the controller's own listen failure,
// or an inbound's failed bind. The texts stay what they were.
TEST(ClashAPIStart, ATakenPortFailsTheStartWithItsKind) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  struct Case {
    const char* name;
    std::string clash_api, more, text_end;
    bool controller;
  } cases[] = {
      {"controller",
       R"("external_controller": "127.0.0.1:)" + port + "\"",
       "",
       "external controller listen error: listen tcp 127.0.0.1:" + port + ": Address already in use",
       true},
      {"inbound",
       R"("external_controller": "127.0.0.1:0")",
       R"("inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": )" + port + "}]",
       ": listen tcp 127.0.0.1:" + port + ": bind: Address already in use",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cachefile::testing::TempDir dir;
    experimental_testing::StartedCore core;
    Error err = core.Start(experimental_testing::CoreDocument(dir.path(), c.clash_api, c.more));
    ASSERT_TRUE(err);
    const std::string text = err.Text();
    EXPECT_TRUE(text.size() >= c.text_end.size() && text.ends_with(c.text_end)) << text;
    EXPECT_EQ(err.Is(ErrListen()), c.controller);
    EXPECT_EQ(err.Is(listener::ErrBind()), !c.controller);
  }
  ::close(holder);
}

}  // namespace
}  // namespace quorlane::clashapi
