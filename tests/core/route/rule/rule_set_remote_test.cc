// Remote rule sets against nginx on loopback, over HTTP and HTTPS: the
// first download with its ETag, the update that sends If-None-Match and
// gets 304, a restart that loads from the cache file with the server
// stopped, the failures of a start without a cached copy, and a server
// that goes quiet in the middle of its answer.
#include "core/route/rule/rule_set_remote.h"

#include "core/route/rule/rule_set_fetch.h"

#include <openssl/x509_vfy.h>

#include <poll.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/common/network/tcp_conn.h"
#include "core/common/service/registry.h"
#include "core/experimental/cachefile/cache_file.h"
#include "core/log/factory.h"
#include "tests/core/adapter/test_doubles.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/core/route/rule/rule_set_test_util.h"
#include "tests/support/registry_context.h"

namespace quorlane::rule {
namespace {

using testing::MatchesDomain;
using testing::SuffixFile;
using tlstest::Peer;
using tlstest::Pki;
using tlstest::TempDir;

class DirectOutbound final : public adapter::Outbound {
 public:
  std::string Type() const override { return "direct"; }
  std::string Tag() const override { return "direct"; }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string, network::Socksaddr to) override {
    ++dials;
    auto conn = co_await network::DialTcp(std::move(ctx), to);
    if (!conn) co_return conn.error();
    co_return network::ConnPtr(*conn);
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Error::New("unused");
  }
  std::atomic<int> dials{0};
};

class TestRoots final : public adapter::RootPoolSource {
 public:
  explicit TestRoots(const std::string& pem) : store_(X509_STORE_new(), X509_STORE_free) {
    for (auto& cert : tls::ParseCertificates(pem)) X509_STORE_add_cert(store_.get(), cert.get());
  }
  std::shared_ptr<X509_STORE> Pool() const override { return store_; }

 private:
  std::shared_ptr<X509_STORE> store_;
};

class Nginx {
 public:
  Nginx(const TempDir& dir, const Pki* pki) : port_(proxytest::FreePort()) {
    const std::string& d = dir.path();
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    if (pki)
      listen += " ssl;\n  ssl_certificate " + pki->leaf.cert_path + ";\n  ssl_certificate_key " + pki->leaf.key_path;
    dir.Write("nginx.conf", "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " + d +
                                "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 64; }\n" +
                                "http {\n access_log " + d + "/access.log;\n client_body_temp_path " + d +
                                "/body;\n server {\n  listen " + listen + ";\n  root " + d + "/www;\n }\n}\n");
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    ready_ = proxytest::WaitListening(port_);
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  void Stop() { peer_.reset(); }

 private:
  uint16_t port_;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

// Counts lines of nginx's access log with the status given.
int Answers(const std::string& log_path, int status) {
  std::ifstream in(log_path);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("\" " + std::to_string(status) + " ") != std::string::npos) ++n;
  return n;
}

struct RemoteSetup {
  testutil::RegistryContext ctx;
  std::shared_ptr<adapter::Lifecycle> cache;
  std::shared_ptr<DirectOutbound> direct = std::make_shared<DirectOutbound>();

  RemoteSetup(const std::string& cache_path, const Pki* pki) {
    auto outbounds = std::make_shared<adapter::testing::FakeOutboundManager>();
    outbounds->Add(direct);
    outbounds->SetDefault("direct");
    service::Register<adapter::OutboundManager>(ctx, outbounds);
    if (pki) service::Register<adapter::RootPoolSource>(ctx, std::make_shared<TestRoots>(pki->ca.pem.certificate));
    option::CacheFileOptions options;
    options.enabled = true;
    options.path = cache_path;
    cache = *cachefile::NewService(ctx, options);
    EXPECT_FALSE(cache->Start(adapter::StartStage::kInitialize));
  }
  ~RemoteSetup() { (void)cache->Close(); }

  std::shared_ptr<RemoteRuleSet> Set(const std::string& url, std::chrono::nanoseconds interval = {}) {
    option::RuleSet options;
    options.type = option::kRuleSetTypeRemote;
    options.tag = "r";
    options.format = option::kRuleSetFormatBinary;
    options.remote_options.url = url;
    options.remote_options.update_interval = interval;
    return std::make_shared<RemoteRuleSet>(ctx, log::NewNOPFactory()->NewLogger("router"), options);
  }
};

class RemoteRuleSetTest : public ::testing::TestWithParam<bool> {};

TEST_P(RemoteRuleSetTest, DownloadNotModifiedAndRestartFromCache) {
  if (!tlstest::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  const bool https = GetParam();
  TempDir dir;
  Pki pki;
  std::filesystem::create_directories(dir.path() + "/www");
  const auto content = SuffixFile({"remote.example"}, 2);
  std::ofstream(dir.path() + "/www/rules.qlk", std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
  Nginx nginx(dir, https ? &pki : nullptr);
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
    auto saved = std::dynamic_pointer_cast<adapter::CacheFile>(setup.cache)->LoadRuleSet("r");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->content, content);
    EXPECT_TRUE(saved->last_etag.starts_with("\"")) << saved->last_etag;
    const auto first_time = saved->last_updated;
    // The next tick asks again with the ETag and is told nothing changed.
    ASSERT_FALSE(set->PostStart());
    for (int i = 0; i < 100 && Answers(access, 304) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Answers(access, 200), 1);
    EXPECT_GE(Answers(access, 304), 1);
    EXPECT_TRUE(MatchesDomain(*set, "www.remote.example"));
    set->DecRef();
    EXPECT_FALSE(set->Close());
    saved = std::dynamic_pointer_cast<adapter::CacheFile>(setup.cache)->LoadRuleSet("r");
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

INSTANTIATE_TEST_SUITE_P(Transports, RemoteRuleSetTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HTTPS" : "HTTP"; });

TEST(RemoteRuleSet, RefusedAnswers) {
  if (!tlstest::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/www");
  std::ofstream(dir.path() + "/www/broken.qlk") << "QLK\x01not zlib";
  Nginx nginx(dir, nullptr);
  ASSERT_TRUE(nginx.ready());
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  RemoteSetup setup(dir.path() + "/cache.db", nullptr);
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {base + "/missing.qlk", "initial rule-set: r: unexpected status: 404 Not Found"},
      {base + "/broken.qlk", "initial rule-set: r: zlib: incorrect header check"},
  };
  for (const auto& c : cases) {
    auto set = setup.Set(c.url);
    Error err = set->StartContext(setup.ctx, nullptr);
    EXPECT_EQ(err.Text(), c.want);
    (void)set->Close();
  }
  auto cache = std::dynamic_pointer_cast<adapter::CacheFile>(setup.cache);
  EXPECT_FALSE(cache->LoadRuleSet("r"));
}

// One HTTP/1.1 answer on loopback whose body of `pieces` pieces comes one
// piece per `gap`; with `stall_after` set, the server goes quiet after that
// many pieces and keeps the connection open until the client leaves.
class TricklingServer {
 public:
  TricklingServer(std::string body, int pieces, std::chrono::milliseconds gap, int stall_after)
      : thread_([this, body = std::move(body), pieces, gap, stall_after] { Serve(body, pieces, gap, stall_after); }) {}
  ~TricklingServer() { thread_.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/rules.qlk"; }

 private:
  void Serve(const std::string& body, int pieces, std::chrono::milliseconds gap, int stall_after) {
    const int fd = listener_.Accept();
    if (fd < 0) return;
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, size_t(n));
    }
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
  RemoteSetup setup(dir.path() + "/cache.db", nullptr);
  adapter::HTTPClient client(setup.ctx, setup.direct);
  constexpr auto kIdle = std::chrono::milliseconds(300);
  const std::string body(1000, 'q');
  const struct {
    const char* name;
    int stall_after;  // -1: never
    bool ok;
  } cases[] = {
      // Ten pieces 100 ms apart: the whole answer takes three idle times.
      {"slow but steady", -1, true},
      {"quiet after a piece", 1, false},
      {"quiet after the header", 0, false},
  };
  for (const auto& c : cases) {
    TricklingServer server(body, 10, std::chrono::milliseconds(100), c.stall_after);
    const auto start = std::chrono::steady_clock::now();
    auto response = FetchRuleSet(setup.ctx, client, server.url(), "", kIdle);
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
