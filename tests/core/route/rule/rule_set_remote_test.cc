// Remote rule sets against nginx on loopback, over HTTP and over HTTPS with
// HTTP/1.1 and with HTTP/2: the first download with its ETag, the update that sends If-None-Match and
// gets 304, a restart that loads from the cache file with the server
// stopped, the failures of a start without a cached copy, and a server
// that goes quiet in the middle of its answer.
#include "core/route/rule/rule_set_remote.h"

#include "core/route/rule/rule_set_fetch.h"

#include <poll.h>

#include <gtest/gtest.h>

#include "tests/core/route/rule/rule_set_remote_fixture.h"
#include "tests/core/route/rule/rule_set_test_util.h"

namespace quorlane::rule {
namespace {

using testing::MatchesDomain;
using testing::SuffixFile;
using namespace remotetest;

class RemoteRuleSetTest : public ::testing::TestWithParam<Transport> {};

TEST_P(RemoteRuleSetTest, DownloadNotModifiedAndRestartFromCache) {
  if (!tlstest::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  const Transport transport = GetParam();
  const bool https = transport != Transport::kHTTP;
  const char* protocol = ServedProtocol(transport);
  TempDir dir;
  Pki pki;
  const auto content = SuffixFile({"remote.example"}, 2);
  WriteFile(dir.path() + "/www/rules.qlk", content);
  Nginx nginx(dir, transport, &pki);
  ASSERT_TRUE(nginx.ready());
  const std::string base = (https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(nginx.port());
  const std::string access = dir.path() + "/access.log";
  const std::string cache_path = dir.path() + "/cache.db";
  {
    RemoteSetup setup(cache_path, https ? &pki : nullptr);
    auto set = setup.Set(base + "/rules.qlk", std::chrono::milliseconds(500));
    ASSERT_FALSE(set->StartContext(setup.ctx, nullptr));
    set->IncRef();
    EXPECT_TRUE(MatchesDomain(*set, "www.remote.example"));
    auto saved = setup.Cache()->LoadRuleSet("r");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->content, content);
    EXPECT_TRUE(saved->last_etag.starts_with("\"")) << saved->last_etag;
    const auto first_time = saved->last_updated;
    // The next tick asks again with the ETag and is told nothing changed.
    ASSERT_FALSE(set->PostStart());
    for (int i = 0; i < 100 && Answers(access, 304) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Every answer went over the protocol the server offers.
    EXPECT_EQ(Answers(access, 200, protocol), 1);
    EXPECT_GE(Answers(access, 304, protocol), 1);
    EXPECT_TRUE(MatchesDomain(*set, "www.remote.example"));
    set->DecRef();
    EXPECT_FALSE(set->Close());
    saved = setup.Cache()->LoadRuleSet("r");
    ASSERT_TRUE(saved);
    EXPECT_GE(saved->last_updated, first_time);
    EXPECT_EQ(saved->content, content);
  }
  nginx.Stop();
  {
    // With the server gone, a restarted set comes up from the cache file.
    RemoteSetup setup(cache_path, https ? &pki : nullptr);
    auto set = setup.Set(base + "/rules.qlk");
    ASSERT_FALSE(set->StartContext(setup.ctx, nullptr));
    EXPECT_EQ(setup.direct->dials, 0);
    EXPECT_TRUE(MatchesDomain(*set, "a.remote.example"));
    (void)set->Close();
  }
  {
    // Without a cached copy the start fails with the download's error.
    RemoteSetup setup(dir.path() + "/other.db", https ? &pki : nullptr);
    auto set = setup.Set(base + "/rules.qlk");
    Error err = set->StartContext(setup.ctx, nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("initial rule-set: r: ")) << err.Text();
    (void)set->Close();
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteRuleSetTest,
                         ::testing::Values(Transport::kHTTP, Transport::kHTTPS, Transport::kHTTP2),
                         [](const auto& info) { return TransportName(info.param); });

// Takes one connection and reads its request head (or waits 5 s for it);
// -1 when no client came.
int AcceptRequest(nettest::PosixListener& listener) {
  const int fd = listener.Accept();
  if (fd < 0) return fd;
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, size_t(n));
  }
  return fd;
}

// An HTTP/1.1 server for one request whose answer promises more body than
// it sends before it closes.
class CutShortServer {
 public:
  CutShortServer() : thread_([this] { Serve(); }) {}
  ~CutShortServer() { thread_.join(); }
  uint16_t port() const { return listener_.port(); }

 private:
  void Serve() {
    const int fd = AcceptRequest(listener_);
    if (fd < 0) return;
    (void)nettest::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
                                    std::string(1000, 'x'));
    ::close(fd);
  }

  nettest::PosixListener listener_;
  std::thread thread_;
};

TEST(RemoteRuleSet, RefusedAnswers) {
  if (!tlstest::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  for (Transport transport : {Transport::kHTTP, Transport::kHTTPS, Transport::kHTTP2}) {
    SCOPED_TRACE(TransportName(transport));
    TempDir dir;
    Pki pki;
    std::filesystem::create_directories(dir.path() + "/www");
    std::ofstream(dir.path() + "/www/broken.qlk") << "QLK\x01not zlib";
    CutShortServer upstream;
    Nginx nginx(dir, transport, &pki, upstream.port());
    ASSERT_TRUE(nginx.ready());
    const std::string base =
        (transport == Transport::kHTTP ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(nginx.port());
    RemoteSetup setup(dir.path() + "/cache.db", &pki);
    const struct {
      std::string url;
      std::string want;
    } cases[] = {
        {base + "/missing.qlk", "initial rule-set: r: unexpected status: 404 Not Found"},
        {base + "/broken.qlk", "initial rule-set: r: zlib: incorrect header check"},
        // nginx passes on the promised length and then ends the answer
        // early (closing the connection, or resetting the stream): never
        // taken for a whole file.
        {base + "/up/cut.qlk", transport == Transport::kHTTP2 ? "initial rule-set: r: stream error: INTERNAL_ERROR"
                                                              : "initial rule-set: r: unexpected EOF"},
    };
    for (const auto& c : cases) {
      auto set = setup.Set(c.url);
      Error err = set->StartContext(setup.ctx, nullptr);
      EXPECT_EQ(err.Text(), c.want);
      (void)set->Close();
    }
    EXPECT_FALSE(setup.Cache()->LoadRuleSet("r"));
    EXPECT_EQ(LoggedAnswers(dir.path() + "/access.log", 1, 404, ServedProtocol(transport)), 1);
  }
}

// One HTTP/1.1 answer on loopback whose body of `pieces` pieces comes one
// piece per `gap`; with `stall_after` set, the server goes quiet after that
// many pieces and keeps the connection open until the client leaves.
class TricklingServer {
 public:
  TricklingServer(std::string body, int pieces, std::chrono::milliseconds gap, int stall_after)
      : thread_([this, body = std::move(body), pieces, gap, stall_after] { Serve(body, pieces, gap, stall_after); }) {}
  ~TricklingServer() { thread_.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/rules.qlk"; }
  uint16_t port() const { return listener_.port(); }

 private:
  void Serve(const std::string& body, int pieces, std::chrono::milliseconds gap, int stall_after) {
    const int fd = AcceptRequest(listener_);
    if (fd < 0) return;
    bool sending = nettest::WriteAll(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    const size_t piece = (body.size() + pieces - 1) / pieces;
    for (int i = 0; sending && i < pieces; ++i) {
      if (i == stall_after) {
        // Quiet until the client gives up (or 10 s).
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 10000);
        break;
      }
      std::this_thread::sleep_for(gap);
      sending = nettest::WriteAll(fd, body.substr(size_t(i) * piece, piece));
    }
    ::close(fd);
  }

  nettest::PosixListener listener_;
  std::thread thread_;
};

TEST(RemoteRuleSet, ADownloadFailsOnlyWhenTheServerGoesQuiet) {
  TempDir dir;
  Pki pki;
  RemoteSetup setup(dir.path() + "/cache.db", &pki);
  constexpr auto kIdle = std::chrono::milliseconds(300);
  const std::string body(1000, 'q');
  const struct {
    const char* name;
    int stall_after;  // -1: never
    bool ok;
    // Through nginx over HTTP/2, which passes on each piece as it comes and
    // waits for its upstream far longer than the idle time.
    bool http2 = false;
  } cases[] = {
      // Ten pieces 100 ms apart: the whole answer takes three idle times.
      {"slow but steady", -1, true},
      {"quiet after a piece", 1, false},
      {"quiet after the header", 0, false},
      {"slow but steady over HTTP/2", -1, true, true},
      {"quiet after a piece over HTTP/2", 1, false, true},
  };
  for (const auto& c : cases) {
    if (c.http2 && !tlstest::HaveProgram("nginx")) continue;
    TricklingServer server(body, 10, std::chrono::milliseconds(100), c.stall_after);
    std::optional<Nginx> nginx;
    std::string url = server.url();
    if (c.http2) {
      nginx.emplace(dir, Transport::kHTTP2, &pki, server.port());
      ASSERT_TRUE(nginx->ready());
      url = "https://127.0.0.1:" + std::to_string(nginx->port()) + "/up/rules.qlk";
    }
    adapter::HTTPClient client(setup.ctx, setup.direct);
    const auto start = std::chrono::steady_clock::now();
    auto response = FetchRuleSet(setup.ctx, client, url, "", kIdle);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.ok) {
      ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().Text();
      EXPECT_EQ(std::string(response->body.begin(), response->body.end()), body) << c.name;
      EXPECT_GT(took, 2 * kIdle) << c.name;
      continue;
    }
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(response.error().Text(), "nothing received for 300ms") << c.name;
    EXPECT_TRUE(response.error().Is(ErrTimeout())) << c.name;
    EXPECT_GE(took, kIdle) << c.name;
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
  }
}

TEST(RemoteRuleSet, LoggedURLsLoseTheirPassword) {
  EXPECT_EQ(RedactURL("https://user:secret@h.example/a.qlk"), "https://user@h.example/a.qlk");
  EXPECT_EQ(RedactURL("https://h.example/a.qlk?x=1"), "https://h.example/a.qlk?x=1");
}

}  // namespace
}  // namespace quorlane::rule
