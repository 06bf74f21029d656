// The controller's HTTP and WebSocket API driven by peers: curl for plain
// requests and python3's websockets client for the streams.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/core/experimental/clashapi/fixture.h"
#include "tests/core/experimental/clashapi/spawn.h"

namespace quorlane::clashapi {
namespace {

using namespace std::chrono_literals;
using testing::RunPeer;

struct Reply {
  int status = 0;
  std::string headers;  // lower-cased, one "name: value" per line
  std::string body;
};

Reply ParseCurl(const std::string& out) {
  Reply reply;
  auto end = out.find("\r\n\r\n");
  std::string head = out.substr(0, end);
  reply.body = end == std::string::npos ? "" : out.substr(end + 4);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  if (line.size() > 12) reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (auto& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    reply.headers += line + "\n";
  }
  return reply;
}

class ClashAPITest : public ::testing::Test {
 protected:
  void StartServer(option::ClashAPIOptions options) {
    options.external_controller = "127.0.0.1:0";
    core_ = testing::NewCore(options);
    ASSERT_TRUE(core_.server);
    for (auto stage : adapter::kAllStages) ASSERT_FALSE(core_.server->Start(stage));
    auto endpoint = core_.server->ListenEndpoint();
    ASSERT_TRUE(endpoint);
    base_ = "127.0.0.1:" + std::to_string(endpoint->port());
  }
  void TearDown() override {
    if (core_.server) EXPECT_FALSE(core_.server->Close());
  }

  Reply Curl(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"curl", "-s", "-i", "-m", "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://" + base_ + path);
    return ParseCurl(RunPeer(argv).out);
  }

  // Runs the websockets client over `path`: it prints each of the first
  // `count` messages on a line, then "closed" and the close code if the
  // server ends the stream first.
  testing::Output WebSocket(const std::string& path, int count, std::vector<std::string> headers = {}) {
    std::string script = R"(
import asyncio, sys, websockets
async def main():
    headers = [tuple(h.split(': ', 1)) for h in sys.argv[3:]]
    async with websockets.connect(sys.argv[1], extra_headers=headers, open_timeout=5) as ws:
        try:
            for _ in range(int(sys.argv[2])):
                print(await asyncio.wait_for(ws.recv(), 5), end='', flush=True)
        except websockets.ConnectionClosed as e:
            print('closed', e.code, flush=True)
asyncio.run(main())
)";
    std::vector<std::string> argv{"timeout", "15", "/usr/bin/python3", "-c", script, "ws://" + base_ + path,
                                  std::to_string(count)};
    argv.insert(argv.end(), headers.begin(), headers.end());
    return RunPeer(argv, 15s);
  }

  testing::Core core_;
  std::string base_;
};

TEST_F(ClashAPITest, AuthenticationMatrix) {
  option::ClashAPIOptions options;
  options.secret = "s3cret";
  StartServer(options);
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
      {"wrong query token beats right header", "/version?token=nope",
       {"Upgrade: websocket", "Authorization: Bearer s3cret"}, 401},
      {"empty query token falls back to header", "/version?token=",
       {"Upgrade: websocket", "Authorization: Bearer s3cret"}, 200},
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
  StartServer({});
  EXPECT_EQ(Curl("/version").status, 200);
  EXPECT_EQ(Curl("/version", {"-H", "Authorization: Bearer anything"}).status, 200);
}

TEST_F(ClashAPITest, FixedRepliesAndUnknownRoutes) {
  option::ClashAPIOptions options;
  options.secret = "s3cret";
  StartServer(options);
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
  option::ClashAPIOptions options;
  options.external_ui = "ui";
  StartServer(options);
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
  option::ClashAPIOptions options;
  options.secret = "s3cret";
  options.access_control_allow_origin = {"http://dash.test", "https://*.example.com"};
  options.access_control_allow_private_network = true;
  StartServer(options);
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

TEST_F(ClashAPITest, TrafficAndMemoryStreamsOverWebSocket) {
  option::ClashAPIOptions options;
  options.secret = "s3cret";
  StartServer(options);
  auto start = std::chrono::steady_clock::now();
  auto traffic = WebSocket("/traffic?token=s3cret", 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);  // the first message comes after a second
  EXPECT_EQ(traffic.out, "{\"up\":100,\"down\":200}\n{\"up\":100,\"down\":200}\n");
  auto memory = WebSocket("/memory", 2, {"Authorization: Bearer s3cret"});
  EXPECT_EQ(memory.out, "{\"inuse\":0,\"oslimit\":0}\n{\"inuse\":12345,\"oslimit\":0}\n");
  auto refused = WebSocket("/memory?token=wrong", 1);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.out, "");
}

// An "Upgrade" header in other letter case gets the plain HTTP stream.
TEST_F(ClashAPITest, PlainHTTPStream) {
  StartServer({});
  auto out = RunPeer({"curl", "-s", "-N", "-m", "2.6", "-H", "Upgrade: WebSocket", "http://" + base_ + "/memory"}).out;
  EXPECT_EQ(out, "{\"inuse\":0,\"oslimit\":0}\n{\"inuse\":12345,\"oslimit\":0}\n");
}

TEST_F(ClashAPITest, LogStreamFiltersByLevel) {
  StartServer({});
  Reply bad = Curl("/logs?level=verbose");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}\n");

  testing::Child client({"timeout", "15", "/usr/bin/python3", "-c", R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], open_timeout=5) as ws:
        for _ in range(3):
            print(await asyncio.wait_for(ws.recv(), 5), end='', flush=True)
asyncio.run(main())
)",
                         "ws://" + base_ + "/logs?level=warning"});
  // Log until the client has subscribed and read its messages.
  std::atomic<bool> done{false};
  std::thread logger([&] {
    auto log = core_.logs->NewLogger("probe");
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

// Closing the controller ends open streams at once, with a close frame.
TEST_F(ClashAPITest, CloseEndsOpenStreams) {
  StartServer({});
  testing::Child client({"timeout", "15", "/usr/bin/python3", "-c", R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], open_timeout=5) as ws:
        try:
            while True:
                print(await asyncio.wait_for(ws.recv(), 10), end='', flush=True)
        except websockets.ConnectionClosed as e:
            print('closed', e.code, flush=True)
asyncio.run(main())
)",
                         "ws://" + base_ + "/traffic"});
  std::this_thread::sleep_for(1500ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(core_.server->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto out = client.Wait(10s);
  EXPECT_EQ(out.out, "{\"up\":100,\"down\":200}\nclosed 1000\n");
  EXPECT_EQ(RunPeer({"curl", "-s", "-m", "2", "http://" + base_ + "/version"}).exit_code, 7);  // refused
}

}  // namespace
}  // namespace quorlane::clashapi
