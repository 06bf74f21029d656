// A core with a mixed inbound and three outbounds (direct, block, and a
// SOCKS outbound to microsocks) routes curl's connections by domain
// suffix, IP range, port and process name. The loopback web servers
// record the peer of each connection: microsocks binds its outgoing
// connections to 127.0.0.2, so a request that arrives from there went
// through the SOCKS outbound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/experimental/clashapi/trafficontrol/json.h"
#include "core/experimental/clashapi/trafficontrol/manager.h"
#include "tests/core/experimental/started_core.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/support/wait_until.h"

namespace quorlane::rule {
namespace {

// Answers each HTTP request with 200 and its own name; records peers.
class WebServer {
 public:
  // The thread starts in the constructor body, when all members, including those declared after
  // it, are already built.
  explicit WebServer(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_.fd(), POLLIN, 0};
        // The 50 ms timeout bounds how long the loop can go without looking at stop_; a bare
        // accept could block the destructor for good.
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // Close-on-exec keeps the socket out of the curl processes spawned by the tests, which
        // would otherwise hold the connection open.
        int fd = ::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        {
          // The peer is stored before the request is served, so once curl has its answer the
          // address is sure to be in the list.
          std::lock_guard lock(mu_);
          peers_.push_back(text);
        }
        workers_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  // The order matters: the accept thread is joined first because it alone appends to workers_, and
  // only then can the vector be walked. Workers waiting on a silent connection leave through
  // stop_.
  ~WebServer() {
    stop_ = true;
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  uint16_t port() const { return listener_.port(); }
  std::vector<std::string> Peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  // Collects input until the blank line that ends the headers. A peer that closes early, or a
  // server that is stopping, gets no answer, just a close.
  void Serve(int fd) {
    std::string got;
    char buf[4096];
    while (!stop_ && got.find("\r\n\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 50) != 1) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    if (got.find("\r\n\r\n") != std::string::npos)
      nettest::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name_.size()) +
                                "\r\nConnection: close\r\n\r\n" + name_);
    ::close(fd);
  }
  std::string name_;
  nettest::PosixListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> peers_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

struct CurlResult {
  // Stays -1 when curl could not be started or did not exit normally, so it cannot be mistaken for
  // a curl exit code.
  int status = -1;
  std::string out;
};

// Runs curl with its standard output on a pipe and returns the output and exit code. The
// five-second limit keeps a stuck proxy from hanging the test.
CurlResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  int fds[2];
  // Both ends are close-on-exec. The child keeps only the copy made on descriptor 1, because dup2
  // does not carry the flag over.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> raw;
  // These pointers lead into argv's strings, so argv must not change before the spawn.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  // The result is an error number, zero on success. On failure there is no child, so both the read
  // loop and the wait are skipped.
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  CurlResult result;
  char buf[4096];
  // Reading to end of file comes before waiting: curl could otherwise block on a full pipe while
  // this process waits for it to exit. The end is seen only because the parent has closed its own
  // write end.
  for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.out.append(buf, size_t(n));
  ::close(fds[0]);
  int wstatus = 0;
  if (spawned == 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

// Opens a SOCKS5 connection through the mixed inbound and leaves it open.
int SocksConnect(uint16_t proxy, uint16_t port) {
  int fd = nettest::PosixConnect(proxy);
  if (fd < 0) return -1;
  // SOCKS version 5, offering one method, no authentication. The explicit length is needed because
  // the string contains a zero byte.
  nettest::WriteAll(fd, std::string("\x05\x01\x00", 3));
  char reply[10];
  if (::read(fd, reply, 2) != 2) return ::close(fd), -1;
  // A connect request for the IPv4 address 127.0.0.1. The port follows high byte first: 8080 is
  // sent as 0x1f, 0x90.
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request.push_back(char(port >> 8));
  request.push_back(char(port & 0xff));
  nettest::WriteAll(fd, request);
  // A reply with an IPv4 address is ten bytes: four of header, four of address, two of port. The
  // second byte is the status, where zero means success; anything else closes the socket and
  // returns -1.
  if (::read(fd, reply, 10) != 10 || reply[1] != 0) return ::close(fd), -1;
  return fd;
}

// Brings up microsocks, then the core in front of it, anew for each test, so the peer lists start
// empty.
class RuleBlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rule-blackbox-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    socks_port_ = proxytest::FreePort();
    microsocks_ = std::make_unique<clashapi::testing::Child>(std::vector<std::string>{
        "microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port_), "-b", "127.0.0.2"});
    ASSERT_TRUE(proxytest::WaitListening(socks_port_)) << "microsocks did not start";
    mixed_port_ = proxytest::FreePort();
    // Order is part of the test: the log checks below name rules by their zero-based position. The
    // override in the first rule gives the invented host name a reachable address while the
    // requested port is kept. Doubled braces are fmt's escape for single ones.
    const std::string rules = fmt::format(
        R"([{{"domain_suffix":"via-socks.test","outbound":"socks","override_address":"127.0.0.1"}},
            {{"domain_suffix":"blocked.test","outbound":"block"}},
            {{"port":{},"action":"reject"}},
            {{"process_name":"curl","port":{},"outbound":"direct"}},
            {{"ip_cidr":"127.0.0.0/8","port":{},"outbound":"direct"}}])",
        rejected_.port(), by_process_.port(), direct_.port());
    // The finished rules go in as an argument, so their braces are not read as format fields.
    // Whatever no rule claims ends at the block outbound, so a connection that gets through must
    // have matched a rule.
    const std::string more = fmt::format(
        R"("inbounds":[{{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":{}}}],
           "outbounds":[{{"type":"direct","tag":"direct"}},{{"type":"block","tag":"block"}},
                        {{"type":"socks","tag":"socks","server":"127.0.0.1","server_port":{}}}],
           "route":{{"rules":{},"final":"block"}})",
        mixed_port_, socks_port_, rules);
    Error err = core_.Start(experimental_testing::CoreDocument(dir_, R"("external_controller":"127.0.0.1:0")", more));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(proxytest::WaitListening(mixed_port_));
  }
  void TearDown() override {
    (void)core_.Close();
    microsocks_.reset();
    // After a failure the directory stays, and with it the core's log.
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  // This form makes curl pass the host name to the proxy unresolved, which is what lets the domain
  // rules see it.
  std::string Socks() { return "--socks5-hostname"; }
  std::string Proxy() { return "127.0.0.1:" + std::to_string(mixed_port_); }
  std::string Log() { return experimental_testing::ReadFile(dir_ + "/core.log"); }

  std::string dir_;
  uint16_t socks_port_ = 0, mixed_port_ = 0;
  std::unique_ptr<clashapi::testing::Child> microsocks_;
  // Built before SetUp runs, so their ports are already known when the rules are written.
  WebServer via_socks_{"via-socks"}, direct_{"direct"}, rejected_{"rejected"}, by_process_{"by-process"};
  experimental_testing::StartedCore core_;
};

TEST_F(RuleBlackboxTest, EachRuleSendsCurlToItsOutbound) {
  // Domain suffix: through microsocks, seen from 127.0.0.2.
  for (const auto& form : {std::vector<std::string>{Socks(), Proxy()}, std::vector<std::string>{"-p", "-x", Proxy()}}) {
    // The second form uses -p to make curl open a CONNECT tunnel through the HTTP proxy, so one
    // rule is exercised by both protocols the mixed inbound speaks.
    auto args = form;
    args.push_back(fmt::format("http://web.via-socks.test:{}/", via_socks_.port()));
    CurlResult r = Curl(args);
    EXPECT_EQ(r.out, "via-socks") << form[0];
  }
  // One entry for each of the two requests, both from microsocks' bind address; a direct
  // connection would have shown 127.0.0.1.
  EXPECT_EQ(via_socks_.Peers(), (std::vector<std::string>{"127.0.0.2", "127.0.0.2"}));

  // IP range and port: straight from this machine (HTTP CONNECT here).
  CurlResult direct = Curl({"-p", "-x", Proxy(), fmt::format("http://127.0.0.1:{}/", direct_.port())});
  EXPECT_EQ(direct.out, "direct");
  EXPECT_EQ(direct_.Peers(), std::vector<std::string>{"127.0.0.1"});

  // Reject by port and the block outbound by domain: the inbound refuses,
  // nothing reaches the servers.
  CurlResult socks_refused = Curl({Socks(), Proxy(), fmt::format("http://127.0.0.1:{}/", rejected_.port())});
  EXPECT_EQ(socks_refused.status, 97) << "curl: SOCKS refusal";
  CurlResult http_blocked = Curl({"-p", "-x", Proxy(), "-o", "/dev/null", "-w", "%{http_code}",
                                  fmt::format("http://x.blocked.test:{}/", rejected_.port())});
  EXPECT_NE(http_blocked.out, "200");
  // Covers both requests. The blocked one also aims at the rejected port, but its domain rule
  // stands earlier in the list, so it ends at the block outbound instead of the reject action.
  EXPECT_TRUE(rejected_.Peers().empty());

  // Process name: only curl's own connection matches the rule; the log
  // names the executable found.
  CurlResult by_process = Curl({Socks(), Proxy(), fmt::format("http://127.0.0.1:{}/", by_process_.port())});
  EXPECT_EQ(by_process.out, "by-process");
  const std::string log = Log();
  EXPECT_NE(log.find("found process path: /usr/bin/curl"), std::string::npos) << log;
  // Index 3 shows that the process rule itself matched; the outbound alone would not tell it from
  // the address rule after it, which is also direct.
  EXPECT_NE(log.find(fmt::format("match[3] port={} process_name=curl => route(direct)", by_process_.port())),
            std::string::npos);
  EXPECT_NE(log.find(fmt::format("match[0] domain_suffix=via-socks.test => route(socks,override-address=127.0.0.1)")),
            std::string::npos);
  // The same port from this test process (not curl) falls to "final".
  int fd = SocksConnect(mixed_port_, by_process_.port());
  // The port fits rule 3 but the process does not, and rule 4 asks for another port, so the
  // connection falls through to block and SocksConnect returns -1.
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
}

// The controller's connection list shows the matched rule's text beside
// the action's while the connection is open.
TEST_F(RuleBlackboxTest, ControllerListsTheMatchedRule) {
  // No request is sent on this connection, so the web server keeps waiting for headers and the
  // entry stays live while the controller is queried.
  int fd = SocksConnect(mixed_port_, direct_.port());
  ASSERT_GE(fd, 0);
  std::string listed;
  // The entry may not be listed at once, so snapshots are taken until it appears. The last one
  // stays in listed for the check and its failure message.
  testutil::WaitUntil([&] {
    listed = trafficontrol::SnapshotText(core_.server()->TrafficManager()->Snapshot());
    return listed.find("route(direct)") != std::string::npos;
  });
  ::close(fd);
  // The raw string needs its own delimiter x, because the expected text contains a closing
  // parenthesis followed by a quote, which would end a plain one.
  EXPECT_NE(listed.find(fmt::format(R"x("rule":"ip_cidr=127.0.0.0/8 port={} => route(direct)")x", direct_.port())),
            std::string::npos)
      << listed;
}

}  // namespace
}  // namespace quorlane::rule
