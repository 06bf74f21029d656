#include "desktop/src/api/request_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/desktop/api/service_fixture.h"

namespace tamrik::testing {
namespace {

using RequestLoopTest = ServiceTest;

// A listener on loopback that completes connections in the kernel but never
// accepts, reads or answers them: a peer that swallows every request.
class BlackHole {
 public:
  BlackHole() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "black hole: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~BlackHole() { close(fd_); }
  std::string Address() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(RequestLoopTest, SendsTheServiceHeadersAndNoUserAgent) {
  const std::string live = Service().Listen();
  ApiState& state = State({live});
  const std::optional<Json> body = Json{{"a", 1}};
  auto response = TryApiAddresses(state, "op", true, "/api/x?y=1", std::string("tk"), body);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  const auto sent = Service().Requests("POST", "/api/x?y=1");
  ASSERT_EQ(sent.size(), 1u);
  const auto& h = sent[0].headers;
  std::vector<std::string> names;
  for (const auto& [name, value] : h) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "accept-language", "authorization", "content-length",
                                             "content-type", "host", "x-corvane-client", "x-corvane-core"}));
  EXPECT_EQ(h.at("accept"), "*/*");
  EXPECT_EQ(h.at("x-corvane-client"), "windows/1.1.3");
  EXPECT_EQ(h.at("x-corvane-core"), "1.13.13");
  EXPECT_FALSE(h.at("accept-language").empty());
  EXPECT_EQ(h.at("authorization"), "Bearer tk");
  EXPECT_EQ(h.at("content-type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"a":1})");

  // Without token and body: neither header, and a POST gets no form type.
  ASSERT_TRUE(TryApiAddresses(state, "op", true, "/api/bare", std::nullopt, std::nullopt).ok());
  const auto bare = Service().Requests("POST", "/api/bare");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].headers.count("authorization"), 0u);
  EXPECT_EQ(bare[0].headers.count("content-type"), 0u);
  EXPECT_EQ(bare[0].body, "");
}

// A certificate the client does not trust, one for another name and a
// closed port are all no answer: the loop goes on to the next address and
// remembers the one that answered, whatever its status.
TEST_F(RequestLoopTest, OnlyAVerifiedResponseCounts) {
  const std::string stranger = Service().Listen(FakeService::Cert::kUntrusted);
  const std::string wrong_name = Service().Listen(FakeService::Cert::kWrongName);
  const std::string dead = FakeService::DeadAddress();
  const std::string live = Service().Listen();
  Service().Override("GET /api/p", [](const Recorded&) { return ServiceReply{500, "{}"}; });
  ApiState& state = State({stranger, wrong_name, dead, live});
  auto response = TryApiAddresses(state, "op", false, "/api/p", std::nullopt, std::nullopt);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(state.ApiAddresses().front(), live);
  const std::string log = Log();
  for (const std::string& failed : {stranger, wrong_name, dead}) {
    EXPECT_NE(log.find("api: " + failed + " unreachable: "), std::string::npos) << log;
  }
  // The untrusted listeners saw a handshake at most, never a request.
  for (const Recorded& r : Service().Requests()) EXPECT_EQ(r.listener, 2);
}

// An address that takes the connection and never answers holds the loop
// only for the exchange's time limit (shortened here), then the next
// address answers. The limit holds for the live address too, so it leaves
// room for a handshake on a loaded machine.
TEST_F(RequestLoopTest, ASilentPeerIsLeftAfterTheTimeLimit) {
  constexpr int kLimitMs = 2000;
  setenv("TAMRIK_TEST_HTTP_TIMEOUT_MS", std::to_string(kLimitMs).c_str(), 1);
  BlackHole hole;
  const std::string live = Service().Listen();
  Service().Override("GET /api/p", [](const Recorded&) { return ServiceReply{200, "{}"}; });
  struct Case {
    std::vector<std::string> addresses;
    bool answered;
  };
  for (const Case& c : {Case{{hole.Address(), live}, true}, Case{{hole.Address()}, false}}) {
    ApiState& state = State(c.addresses);
    const auto started = std::chrono::steady_clock::now();
    auto response = TryApiAddresses(state, "op", false, "/api/p", std::nullopt, std::nullopt);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(kLimitMs));
    EXPECT_LT(took, std::chrono::milliseconds(kLimitMs + 5000));
    ASSERT_EQ(response.ok(), c.answered) << (response.ok() ? "" : response.error().Text());
    if (c.answered) {
      EXPECT_EQ(state.ApiAddresses().front(), live);
    } else {
      EXPECT_NE(response.error().Text().find("op: "), std::string::npos);
      EXPECT_NE(response.error().Text().find("timed out"), std::string::npos) << response.error().Text();
    }
  }
  EXPECT_NE(Log().find("api: " + hole.Address() + " unreachable: "), std::string::npos);
  unsetenv("TAMRIK_TEST_HTTP_TIMEOUT_MS");
}

TEST_F(RequestLoopTest, FailureNamesTheOpAndTheLastTransportError) {
  ApiState& none = State({});
  auto empty = TryApiAddresses(none, "register", true, "/api/register", std::nullopt, std::nullopt);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "register: no API address to try");

  ApiState& dead = State({FakeService::DeadAddress()});
  auto failed = TryApiAddresses(dead, "/api/plans", false, "/api/plans", std::nullopt, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind("/api/plans: ", 0), 0u) << failed.error().Text();
  EXPECT_GT(failed.error().Text().size(), std::string("/api/plans: ").size());
}

// When every address fails the bootstrap runs once per 600 s, passes over
// documents without a valid address, and its new addresses are tried.
TEST_F(RequestLoopTest, BootstrapRunsOncePerWindowAndFeedsASecondPass) {
  const std::string docs = Service().Listen();
  const std::string live = Service().Listen();
  const std::string dead = FakeService::DeadAddress();
  Service().Override("GET /not-json", [](const Recorded&) { return ServiceReply{200, "<html>"}; });
  Service().Override("GET /invalid", [](const Recorded&) {
    return ServiceReply{200, R"({"api_endpoints":["http://x.test","https://x.test/",7]})"};
  });
  Service().Override("GET /good", [live, dead](const Recorded&) {
    return ServiceReply{500, Json{{"api_endpoints", {dead, live, live}}}.dump()};
  });
  ApiState& state = State({dead}, {docs + "/not-json", docs + "/invalid", docs + "/good"});
  auto response = TryApiAddresses(state, "op", false, "/api/p", std::nullopt, std::nullopt);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(Service().Requests("GET", "/api/p").size(), 1u);
  EXPECT_NE(Log().find("api: 3 addresses from " + docs + "/good"), std::string::npos) << Log();
  EXPECT_EQ(state.ApiAddresses(), (std::vector<std::string>{live, dead}));

  // The learnt address stops answering: within the window no second
  // bootstrap, afterwards one more.
  ApiState& again = State({dead}, {docs + "/good"});
  Service().Override("GET /good", [dead](const Recorded&) {
    return ServiceReply{200, Json{{"api_endpoints", {dead}}}.dump()};
  });
  ASSERT_FALSE(TryApiAddresses(again, "op", false, "/api/p", std::nullopt, std::nullopt).ok());
  now_ += std::chrono::seconds(599);
  ASSERT_FALSE(TryApiAddresses(again, "op", false, "/api/p", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(Service().Requests("GET", "/good").size(), 2u);
  now_ += std::chrono::seconds(1);
  ASSERT_FALSE(TryApiAddresses(again, "op", false, "/api/p", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(Service().Requests("GET", "/good").size(), 3u);
}

TEST(StatusTextTest, StandardPhraseOrUnknown) {
  EXPECT_EQ(StatusText(503), "503 Service Unavailable");
  EXPECT_EQ(StatusText(401), "401 Unauthorized");
  EXPECT_EQ(StatusText(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace tamrik::testing
