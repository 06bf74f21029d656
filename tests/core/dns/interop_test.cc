// The DNS servers, the router and DNS hijacking against dnsmasq on a
// loopback port, with dig and curl as clients.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <netinet/in.h>
#include <atomic>
#include <thread>
#include <filesystem>
#include <set>
#include <fstream>

#include "core/common/service/registry.h"
#include "core/dns/hijack.h"
#include "core/dns/router.h"
#include "core/dns/transport_manager.h"
#include "core/include/registry.h"
#include "core/route/sniffers.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/dns/dns_test_util.h"
#include "tests/core/dns/hijack_peer.h"
#include "tests/core/dns/loopback_server.h"
#include "tests/core/dns/scripted_upstream.h"
#include "tests/core/experimental/started_core.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::dns {
namespace {

namespace asio = boost::asio;
using clashapi::testing::Child;
using clashapi::testing::RunPeer;
using proxytest::FreePort;
using proxytest::WaitListening;
using dnstest::HijackPeer;

bool Installed(const char* program) {
  return RunPeer({"sh", "-c", std::string("command -v ") + program}).exit_code == 0;
}

// dnsmasq answering only from its own configuration, its own names with
// `local_ttl` (0: answers that no cache keeps).
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::filesystem::path& dir, int local_ttl = 0) {
    port_ = FreePort();
    const auto conf = dir / "dnsmasq.conf";
    std::ofstream out(conf);
    out << "port=" << port_ << "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\npid-file=\n"
        << "address=/only.core.test/127.0.0.1\naddress=/other.core.test/127.0.0.2\nlocal-ttl=" << local_ttl << "\n";
    // Five long TXT records: more than 512 bytes, so UDP answers are cut.
    for (int i = 0; i < 5; ++i) out << "txt-record=big.core.test,\"" << i << std::string(200, 'x') << "\"\n";
    out.close();
    child_ = std::make_unique<Child>(std::vector<std::string>{"dnsmasq", "-k", "-C", conf.string()});
    if (!WaitListening(port_)) child_.reset();
  }
  explicit operator bool() const { return child_ != nullptr; }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
};

class DNSInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Installed("dnsmasq") || !Installed("dig")) GTEST_SKIP() << "dnsmasq and dig are installed by scripts/setup.sh";
    dir_ = std::filesystem::temp_directory_path() / ("dns-interop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    dnsmasq_ = std::make_unique<Dnsmasq>(dir_);
    ASSERT_TRUE(*dnsmasq_) << "dnsmasq did not start";
  }
  void TearDown() override {
    if (manager_) (void)manager_->Close();
    dnsmasq_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A manager holding one server of `type` towards dnsmasq (or `port`),
  // started.
  adapter::DNSTransportPtr Server(const char* type, uint16_t port = 0) {
    manager_ = dnstest::LoopbackServerManager(ctx_, logger_, "d", type, port ? port : dnsmasq_->port());
    return manager_->Transport("d");
  }
  Result<Message> Ask(adapter::DNSTransport& server, const char* name, uint16_t type) {
    Message q = NewQuery(name, type);
    SetID(q, 0x7777);
    return nettest::Await(io_, [&]() -> network::Task<Result<Message>> {
      auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(5));
      auto out = co_await server.Exchange(ctx, q);
      cancel();
      co_return out;
    });
  }
  bool Logged(const std::string& text) {
    for (const auto& line : logger_->Lines())
      if (line.text == text) return true;
    return false;
  }

  nettest::IoThread io_;
  std::filesystem::path dir_;
  std::unique_ptr<Dnsmasq> dnsmasq_;
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  Context ctx_;
  std::shared_ptr<TransportManager> manager_;
};

TEST_F(DNSInteropTest, UDPAndTCPServersGetDnsmasqsAnswers) {
  for (const char* type : {"udp", "tcp"}) {
    auto server = Server(type);
    ASSERT_TRUE(server);
    for (int i = 0; i < 3; ++i) {  // the UDP socket is shared across queries
      auto answer = Ask(*server, "only.core.test.", kTypeA);
      ASSERT_TRUE(answer.ok()) << type << ": " << answer.error().Text();
      // Over TCP the query goes out with ID 0 and the client puts the ID back.
      EXPECT_EQ(Get16(answer->data()), std::string(type) == "udp" ? 0x7777 : 0) << type;
      auto addresses = MessageToAddresses(*answer);
      ASSERT_EQ(addresses.size(), 1u) << type;
      EXPECT_EQ(addresses[0].to_string(), "127.0.0.1");
    }
    (void)manager_->Close();
    manager_.reset();
  }
}

TEST_F(DNSInteropTest, ATruncatedUDPAnswerIsAskedAgainOverTCP) {
  auto server = Server("udp");
  auto answer = Ask(*server, "big.core.test.", 16);  // TXT
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  Header h;
  ReadHeader(*answer, h);
  EXPECT_EQ(h.ancount, 5);
  EXPECT_FALSE(h.flags & kFlagTC);
  EXPECT_GT(answer->size(), 512u);
  EXPECT_TRUE(Logged("response truncated, retrying with TCP"));
}

// An upstream on a loopback UDP port that answers questions for names
// under answer.test. (its own answer: the query with the response flag)
// and never those under silent.test.
class SelectiveUpstream : public dnstest::ScriptedUpstream {
 public:
  SelectiveUpstream()
      : ScriptedUpstream([](const Message& query) {
          Question q;
          if (!ReadQuestion(query, q) || q.Text().rfind("answer.test.") == std::string::npos)
            return std::vector<Message>{};
          Message answer = query;
          Put16(&answer[2], uint16_t(Get16(&answer[2]) | kFlagQR));
          return std::vector<Message>{answer};
        }) {}
};

// Queries share one socket but end on their own: one whose deadline passes
// fails with the deadline while another is answered; a reset ends those
// still waiting with the closed-connection error, and the next query is
// answered over a new socket.
TEST_F(DNSInteropTest, UDPQueriesEndOnTheirDeadlineOrAResetWhileOthersAreAnswered) {
  using namespace boost::asio::experimental::awaitable_operators;
  SelectiveUpstream upstream;
  auto server = Server("udp", upstream.port());
  ASSERT_TRUE(server);
  auto ask = [server](const char* name, std::chrono::milliseconds limit) -> network::Task<Result<Message>> {
    auto [ctx, cancel] = Context().WithTimeout(limit);
    auto out = co_await server->Exchange(ctx, NewQuery(name, kTypeA));
    cancel();
    co_return out;
  };
  auto [late, answered] = nettest::Await(io_, [&]() -> network::Task<std::pair<Result<Message>, Result<Message>>> {
    auto both = co_await (ask("a.silent.test.", std::chrono::milliseconds(200)) &&
                          ask("b.answer.test.", std::chrono::seconds(5)));
    co_return std::make_pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
  });
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded())) << late.error().Text();
  EXPECT_TRUE(answered.ok()) << answered.error().Text();

  auto reset = nettest::Await(io_, [&]() -> network::Task<Result<Message>> {
    auto waiting = ask("c.silent.test.", std::chrono::seconds(5));
    auto reset_soon = [server]() -> network::Task<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await timer.async_wait(boost::asio::use_awaitable);
      server->Reset();
    };
    auto both = co_await (std::move(waiting) && reset_soon());
    co_return std::move(both);
  });
  ASSERT_FALSE(reset.ok());
  EXPECT_TRUE(network::IsClosed(reset.error())) << reset.error().Text();
  auto after = nettest::Await(io_, [&]() { return ask("d.answer.test.", std::chrono::seconds(5)); });
  EXPECT_TRUE(after.ok()) << after.error().Text();
}

TEST_F(DNSInteropTest, DigThroughTheHijackPathOverUDPAndPipelinedTCP) {
  Server("udp");
  auto router = std::make_shared<Router>(ctx_, logger_, option::DNSOptions{});
  ASSERT_FALSE(router->Start(adapter::StartStage::kStart));
  HijackPeer peer(io_, router);
  auto dig = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"dig", "@127.0.0.1", "+short", "+time=3", "+tries=1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunPeer(argv, std::chrono::seconds(15));
  };
  auto udp = dig({"-p", std::to_string(peer.udp_port()), "only.core.test", "A"});
  EXPECT_EQ(udp.exit_code, 0);
  EXPECT_EQ(udp.out, "127.0.0.1\n");
  // Two questions on one kept-open connection, the second sent before
  // the first answer is read.
  auto tcp =
      dig({"-p", std::to_string(peer.tcp_port()), "+tcp", "+keepopen", "only.core.test", "A", "other.core.test", "A"});
  EXPECT_EQ(tcp.exit_code, 0);
  EXPECT_EQ(tcp.out, "127.0.0.1\n127.0.0.2\n");
  (void)manager_->Close();
  manager_.reset();
}

TEST_F(DNSInteropTest, CurlThroughTheMixedInboundReachesANameOnlyTheCoreKnows) {
  if (!Installed("curl")) GTEST_SKIP() << "curl is installed by scripts/setup.sh";
  proxytest::EchoServer web(true);
  const uint16_t mixed = FreePort();
  const std::string document = R"({"log": {"level": "debug", "output": ")" + (dir_ / "core.log").string() + R"("},
    "dns": {"servers": [{"type": "udp", "tag": "d", "server": "127.0.0.1", "server_port": )" +
                               std::to_string(dnsmasq_->port()) + R"(}]},
    "inbounds": [{"type": "mixed", "tag": "m", "listen": "127.0.0.1", "listen_port": )" +
                               std::to_string(mixed) + R"(}],
    "outbounds": [{"type": "direct", "tag": "direct"}]})";
  experimental_testing::StartedCore core;
  ASSERT_FALSE(core.Start(document)) << "core did not start";
  const std::string url = "http://only.core.test:" + std::to_string(web.port()) + "/hello";
  for (const std::string proxy : {"socks5h://127.0.0.1:", "http://127.0.0.1:"}) {
    // -p: the mixed inbound serves HTTP proxying as CONNECT tunnels.
    auto out = RunPeer({"curl", "-s", "-S", "-p", "--max-time", "5", "-x", proxy + std::to_string(mixed), url},
                       std::chrono::seconds(10));
    EXPECT_EQ(out.exit_code, 0) << proxy;
    EXPECT_NE(out.out.find("GET /hello"), std::string::npos) << proxy << ": " << out.out;
  }
  std::ifstream log(dir_ / "core.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("domain not resolved"), std::string::npos);
  EXPECT_NE(text.find("lookup succeed for only.core.test: 127.0.0.1"), std::string::npos);
}

// dig gets a fake address for a name from the hijacked DNS path; curl then
// connects to that address through the mixed inbound, and the core maps it
// back to the name, which the real server resolves to the web server.
TEST_F(DNSInteropTest, AFakeAddressFromDigMapsBackToTheNameThroughTheMixedInbound) {
  if (!Installed("curl")) GTEST_SKIP() << "curl is installed by scripts/setup.sh";
  proxytest::EchoServer web(true);
  const uint16_t mixed = FreePort(), dns_port = FreePort();
  const std::string document = R"({"log": {"level": "debug", "output": ")" + (dir_ / "core.log").string() + R"("},
    "dns": {"servers": [{"type": "udp", "tag": "up", "server": "127.0.0.1", "server_port": )" +
                               std::to_string(dnsmasq_->port()) + R"(},
                        {"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15"}],
            "rules": [{"query_type": ["A"], "server": "fake"}], "final": "up"},
    "inbounds": [{"type": "mixed", "tag": "m", "listen": "127.0.0.1", "listen_port": )" +
                               std::to_string(mixed) + R"(},
                 {"type": "direct", "tag": "dns-in", "listen": "127.0.0.1", "listen_port": )" +
                               std::to_string(dns_port) + R"(}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"}],
              "default_domain_resolver": "up"}})";
  // The sniffers only: the core's other hooks are bound by StartedCore
  // for its life, so later tests still see a core built without them.
  route::RegisterSniffers();
  experimental_testing::StartedCore core;
  Error err = core.Start(document);
  ASSERT_FALSE(err) << err.Text();
  auto dig = RunPeer(
      {"dig", "@127.0.0.1", "-p", std::to_string(dns_port), "+short", "+time=3", "+tries=1", "only.core.test", "A"},
      std::chrono::seconds(10));
  ASSERT_EQ(dig.exit_code, 0);
  ASSERT_EQ(dig.out.rfind("198.18.", 0), 0u) << dig.out;
  const std::string fake = dig.out.substr(0, dig.out.find('\n'));
  // socks5 (not socks5h): curl sends the address, not the name.
  auto out = RunPeer({"curl", "-s", "-S", "--max-time", "5", "--socks5", "127.0.0.1:" + std::to_string(mixed),
                      "http://" + fake + ":" + std::to_string(web.port()) + "/fake"},
                     std::chrono::seconds(10));
  EXPECT_EQ(out.exit_code, 0) << out.out;
  EXPECT_NE(out.out.find("GET /fake"), std::string::npos) << out.out;
  EXPECT_FALSE(core.Close());
  std::ifstream log(dir_ / "core.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("found fakeip domain: only.core.test"), std::string::npos) << text;
}


// A core whose direct UDP inbound on `port` hijacks every query to a "udp"
// server asking dnsmasq, logging at `level` to core.log; `dns_extra` adds
// keys to the "dns" section.
std::string HijackingCore(const std::filesystem::path& dir, uint16_t upstream, uint16_t port, const char* level,
                          const char* dns_extra = "") {
  return R"({"log": {"level": ")" + std::string(level) + R"(", "output": ")" + (dir / "core.log").string() + R"("},
    "dns": {"servers": [{"type": "udp", "tag": "up", "server": "127.0.0.1", "server_port": )" +
         std::to_string(upstream) + "}]" + dns_extra + R"(},
    "inbounds": [{"type": "direct", "tag": "dns-in", "network": "udp", "listen": "127.0.0.1", "listen_port": )" +
         std::to_string(port) + R"(}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"}]}})";
}

// A client socket on loopback that asks `port` (answers wait 5 s at most).
class LoopbackAsker {
 public:
  explicit LoopbackAsker(uint16_t port) : fd_(nettest::BindLoopbackUdp(own_port_)) {
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(port);
  }
  ~LoopbackAsker() { ::close(fd_); }
  bool Send(const Message& q) {
    return ::sendto(fd_, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
           ssize_t(q.size());
  }
  // The next datagram, empty after 5 s.
  Message Receive() {
    Message answer(8192);
    const ssize_t n = ::recv(fd_, answer.data(), answer.size(), 0);
    answer.resize(n > 0 ? size_t(n) : 0);
    return answer;
  }
  // Asks for only.core.test A in bursts of the given sizes (one at a
  // time, then queued behind each other), each query with its own ID, and
  // checks every answer's address; returns the IDs answered.
  std::set<uint16_t> AskInBursts(std::initializer_list<int> bursts) {
    std::set<uint16_t> answered;
    for (int burst : bursts) {
      for (int i = 0; i < burst; ++i, ++next_id_) {
        Message q = NewQuery("only.core.test.", kTypeA);
        SetID(q, next_id_);
        EXPECT_TRUE(Send(q));
      }
      for (int i = 0; i < burst; ++i) {
        Message answer = Receive();
        if (answer.empty()) {
          ADD_FAILURE() << "an answer is missing from a burst of " << burst;
          return answered;
        }
        answered.insert(Get16(answer.data()));
        auto addresses = MessageToAddresses(answer);
        EXPECT_EQ(addresses.size(), 1u);
        if (!addresses.empty()) EXPECT_EQ(addresses[0].to_string(), "127.0.0.1");
      }
    }
    return answered;
  }
  uint16_t Asked() const { return uint16_t(next_id_ - 1); }

 private:
  uint16_t own_port_ = 0;
  int fd_;
  sockaddr_in to_{};
  uint16_t next_id_ = 1;
};

// A client asking the same name again and again from one socket, through a
// direct UDP inbound whose queries are hijacked: the first answer comes
// from dnsmasq, the rest from the cache, each one back to the client.
TEST_F(DNSInteropTest, RepeatedQueriesFromOneSocketAreAllAnsweredThroughADirectInbound) {
  dnsmasq_ = std::make_unique<Dnsmasq>(dir_, 300);
  ASSERT_TRUE(*dnsmasq_);
  const uint16_t dns_port = FreePort();
  route::RegisterSniffers();
  experimental_testing::StartedCore core;
  Error err = core.Start(HijackingCore(dir_, dnsmasq_->port(), dns_port, "warn"));
  ASSERT_FALSE(err) << err.Text();
  LoopbackAsker client(dns_port);
  std::set<uint16_t> answered = client.AskInBursts({1, 1, 1, 8, 32});
  EXPECT_EQ(answered.size(), size_t(client.Asked()));
  EXPECT_FALSE(core.Close());
}

// With the cache off every query is forwarded to dnsmasq: bursts from one
// socket through a direct inbound all come back with their own IDs, and
// an answer too long for UDP is asked again over TCP and cut to the
// asker's size, or given whole to an asker that takes it.
TEST_F(DNSInteropTest, EveryQueryForwardedThroughADirectInboundWithTheCacheOffIsAnswered) {
  const uint16_t dns_port = FreePort();
  route::RegisterSniffers();
  experimental_testing::StartedCore core;
  Error err = core.Start(HijackingCore(dir_, dnsmasq_->port(), dns_port, "info", R"(, "disable_cache": true)"));
  ASSERT_FALSE(err) << err.Text();
  LoopbackAsker client(dns_port);
  std::set<uint16_t> answered = client.AskInBursts({1, 1, 16, 64});
  EXPECT_EQ(answered.size(), size_t(client.Asked()));

  struct Case {
    uint16_t edns_size;
    bool cut;
  };
  for (const Case c : {Case{0, true}, Case{4096, false}}) {
    SCOPED_TRACE(c.edns_size);
    Message q = NewQuery("big.core.test.", 16);
    SetID(q, 0x5151);
    if (c.edns_size) ReplaceOPT(q, true, c.edns_size, false);
    ASSERT_TRUE(client.Send(q));
    Message answer = client.Receive();
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(Get16(answer.data()), 0x5151);
    Header h;
    ASSERT_TRUE(ReadHeader(answer, h));
    EXPECT_EQ(bool(h.flags & kFlagTC), c.cut);
    if (c.cut) EXPECT_LE(answer.size(), 512u);
    else EXPECT_EQ(h.ancount, 5);
  }
  EXPECT_FALSE(core.Close());
  std::ifstream log(dir_ / "core.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("response truncated, retrying with TCP"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorlane::dns
