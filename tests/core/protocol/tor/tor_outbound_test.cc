// The Tor outbound with Debian's tor and no network: the start up to the
// bootstrap (control port, cookie login, the upstream proxy set and used by
// tor, the user's options, the SOCKS listener), a close that leaves no tor
// process and no temporary folder, and the start's refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "core/common/service/registry.h"
#include "core/protocol/tor/outbound.h"
#include "core/route/conn.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/support/wait_until.h"

namespace quorlane {
namespace {

namespace fs = std::filesystem;
using proxytest::RunResult;

// No child process of this test is left, running or unreaped.
bool NoChildren() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Nothing but what the test put there is left in the temporary folder.
bool TorTempEmpty(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename() != "data") return false;
  return true;
}

class TorOutboundTest : public ::testing::Test {
 protected:
  TorOutboundTest() {
    // Temporary data directories go below the test's own folder.
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    service::Register<adapter::ConnectionManager>(ctx_, connections_);
  }
  ~TorOutboundTest() override {
    connections_->CloseAll();
    ctx_.Value<service::Registry>()->Clear();
    ::unsetenv("TMPDIR");
  }
  Result<std::shared_ptr<tor::Outbound>> Make(option::TorOutboundOptions options) {
    auto out = tor::NewOutbound(ctx_, nullptr, logger_, "tor-out", std::move(options));
    if (!out) return out.error();
    return std::static_pointer_cast<tor::Outbound>(*out);
  }
  bool Logged(const std::string& text) {
    return testutil::WaitUntil(
        [&] {
          for (const auto& line : logger_->Texts())
            if (line.find(text) != std::string::npos) return true;
          return false;
        },
        std::chrono::seconds(30));
  }

  tlstest::TempDir tmp_;
  std::pair<Context, Context::CancelFunc> cancel_ = Context::Background().WithCancel();
  Context ctx_ = service::ContextWithRegistry(cancel_.first);
  std::shared_ptr<route::ConnectionManager> connections_ = std::make_shared<route::ConnectionManager>();
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  nettest::IoThread io_;
};

TEST_F(TorOutboundTest, StartsTorThroughTheUpstreamProxyAndClosesClean) {
  option::TorOutboundOptions options;
  const std::string contact = "two words, \"quoted\" and a back\\slash";
  options.torrc = {{"ContactInfo", contact}, {"Socks5Proxy", "192.0.2.1:1"}};
  // tor's connections leave through the upstream proxy by this dialer,
  // which reaches nothing beyond this machine: tor never bootstraps.
  options.bind_interface = "lo";
  auto made = Make(options);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto out = *made;
  EXPECT_TRUE(out->Config().torrc_file.empty()) << "no torrc is written without a data directory";

  // There is no network: the start waits for a bootstrap that never comes,
  // until the core's context ends.
  auto start = std::async(std::launch::async, [&] { return out->Start(adapter::StartStage::kStart); });
  ASSERT_TRUE(Logged("proxy connection to ")) << "tor never used the upstream proxy";
  auto instance = out->Instance();
  ASSERT_TRUE(instance);
  std::string data_dir = instance->DataDirectory();
  EXPECT_EQ(fs::path(data_dir).parent_path(), fs::path(tmp_.path()));
  pid_t pid = instance->Pid();

  // What tor holds now, read over the control connection.
  auto read = [&](const std::string& command) {
    Result<std::vector<std::pair<std::string, std::string>>> pairs = Error::New("unread");
    Error err = instance->Run([](tor::Controller& c, std::string command,
                                 Result<std::vector<std::pair<std::string, std::string>>>& out)
                                  -> network::Task<Error> {
      auto reply = co_await c.Command(command);
      if (!reply) co_return reply.error();
      out = tor::ReplyPairs(*reply);
      co_return Error{};
    }(*instance, command, pairs));
    EXPECT_FALSE(err) << err.Text();
    return pairs.ok() ? *pairs : std::vector<std::pair<std::string, std::string>>{};
  };
  std::string proxy = "127.0.0.1:" + std::to_string(out->Proxy().Port());
  auto conf = read("GETCONF ContactInfo Socks5Proxy Socks5ProxyUsername DisableNetwork");
  std::vector<std::pair<std::string, std::string>> want{{"ContactInfo", contact},
                                                        {"Socks5Proxy", proxy},
                                                        {"Socks5ProxyUsername", out->Proxy().Username()},
                                                        {"DisableNetwork", "0"}};
  EXPECT_EQ(conf, want);
  auto listeners = read("GETINFO net/listeners/socks");
  ASSERT_EQ(listeners.size(), 1u);
  auto socks = network::Socksaddr::Parse(listeners[0].second);
  ASSERT_TRUE(socks) << listeners[0].second;

  // A dial through tor's SOCKS port: tor refuses a private address.
  auto dial = RunResult(io_, [&]() -> network::Task<Result<network::ConnPtr>> {
    auto plain = std::make_shared<nettest::LoopbackOutbound>();
    socks::Client through(plain, *socks, socks::Version::k5, "", "");
    co_return co_await through.DialContext(Context::Background(), "tcp",
                                           network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), 1));
  });
  EXPECT_FALSE(dial.ok());

  cancel_.second();
  Error err = start.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), ErrCanceled().Text());
  // The failed start closed tor: no process, no temporary folder.
  EXPECT_FALSE(out->Instance());
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(NoChildren());
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_TRUE(TorTempEmpty(tmp_.path()));

  // The credentials: 128 hexadecimal characters each; the password is in
  // no log line, the address and user name are.
  std::regex hex("[0-9a-f]{128}");
  EXPECT_TRUE(std::regex_match(out->Proxy().Username(), hex));
  EXPECT_TRUE(std::regex_match(out->Proxy().Password(), hex));
  EXPECT_NE(out->Proxy().Username(), out->Proxy().Password());
  bool address = false, user = false;
  for (const auto& line : logger_->Texts()) {
    EXPECT_EQ(line.find(out->Proxy().Password()), std::string::npos) << line;
    address |= line == "created upstream proxy at " + proxy;
    user |= line == "upstream proxy username " + out->Proxy().Username();
  }
  EXPECT_TRUE(address);
  EXPECT_TRUE(user);
  // tor's notices arrive as log lines, lower-cased; those about the SOCKS
  // listener at trace level, the others at info level.
  bool listener_trace = false, bootstrap_info = false;
  for (const auto& line : logger_->Lines()) {
    listener_trace |= line.level == log::kLevelTrace && line.text.find("socks listener") != std::string::npos;
    bootstrap_info |= line.level == log::kLevelInfo && line.text.rfind("bootstrapped ", 0) == 0;
  }
  EXPECT_TRUE(listener_trace);
  EXPECT_TRUE(bootstrap_info);
}

TEST_F(TorOutboundTest, StartRefusals) {
  struct Case {
    const char* name;
    std::function<void(option::TorOutboundOptions&)> set;
    std::string error;  // a prefix
  };
  std::vector<Case> cases = {
      {"executable not on the path", [](auto& o) { o.executable_path = "no-such-tor"; },
       "exec: \"no-such-tor\": executable file not found in $path"},
      {"missing executable", [](auto& o) { o.executable_path = "/nonexistent/Tor"; },
       "fork/exec /nonexistent/tor: no such file or directory"},
      {"not tor", [](auto& o) { o.executable_path = "/bin/true"; }, "tor exited before opening its control port"},
      {"unknown torrc key", [](auto& o) { o.torrc = {{"NoSuchOption", "1"}}; },
       "set NoSuchOption=1: 552 Unrecognized option"},
      {"torrc key that would end the command", [](auto& o) { o.torrc = {{"Log notice\r\nSIGNAL HALT", "x"}}; },
       "set Log notice\r\nSIGNAL HALT=x: invalid option name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::TorOutboundOptions options;
    c.set(options);
    auto out = Make(options);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    Error err = (*out)->Start(adapter::StartStage::kStart);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
    EXPECT_TRUE(NoChildren());
    EXPECT_TRUE(TorTempEmpty(tmp_.path()));
    EXPECT_FALSE((*out)->Close());
  }
  // Only stage "start" starts tor.
  auto idle = Make(option::TorOutboundOptions{});
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE((*idle)->Start(adapter::StartStage::kPostStart));
  EXPECT_FALSE((*idle)->Instance());
  auto refused = RunResult(io_, [&]() -> network::Task<Result<network::PacketConnPtr>> {
    co_return co_await (*idle)->ListenPacket(Context::Background(), network::Socksaddr());
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(network::ErrInvalidArgument()));
  // A dial needs a started tor.
  auto early = RunResult(io_, [&]() -> network::Task<Result<network::ConnPtr>> {
    co_return co_await (*idle)->DialContext(Context::Background(), "tcp",
                                            network::Socksaddr::FromFqdn("example.com", 80));
  });
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Text(), "tor outbound is not started");
}

TEST_F(TorOutboundTest, DataDirectoryHoldsTheTorrcAndGeoIP) {
  std::string dir = tmp_.path() + "/data";
  ::setenv("TOR_TEST_DATA", dir.c_str(), 1);
  option::TorOutboundOptions options;
  options.data_directory = "${TOR_TEST_DATA}";
  auto made = Make(options);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  const auto& config = (*made)->Config();
  EXPECT_EQ(config.data_directory, dir);
  EXPECT_EQ(config.torrc_file, dir + "/torrc");
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/torrc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(config.extra_args.empty());

  // An existing torrc stays as it is; GeoIP files there are named to tor
  // unless the extra arguments already name one.
  std::ofstream(dir + "/torrc") << "SocksPort auto\n";
  std::ofstream(dir + "/geoip") << "";
  std::ofstream(dir + "/geoip6") << "";
  options.extra_args = {"--GeoIPv6File", "/elsewhere"};
  made = Make(options);
  ASSERT_TRUE(made.ok());
  std::ifstream torrc(dir + "/torrc");
  std::string kept((std::istreambuf_iterator<char>(torrc)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "SocksPort auto\n");
  std::vector<std::string> args{"--GeoIPv6File", "/elsewhere", "--GeoIPFile", dir + "/geoip"};
  EXPECT_EQ((*made)->Config().extra_args, args);
  ::unsetenv("TOR_TEST_DATA");
}

}  // namespace
}  // namespace quorlane
