// The address and interface races against real sockets in the test's own
// namespace. A black hole is an address routed to a veth whose other end
// drops what it is not the host for, so a SYN sent there is never answered.
#include <net/if.h>
#include <sys/socket.h>

#include <sched.h>
#include <sys/syscall.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/adapter/pause_manager.h"
#include "core/common/service/registry.h"
#include "core/common/taskmonitor/clock.h"
#include "core/route/network.h"
#include "core/transport/dialer/default.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/dialer/parallel.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/support/netns.h"
#include "tests/support/registry_context.h"
#include "tests/support/wait_until.h"

namespace quorlane::dialer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using network::Socksaddr;
using Clock = std::chrono::steady_clock;

asio::ip::address Ip(const char* text) { return asio::ip::make_address(text); }

// A listening TCP socket on `address`, port chosen by the system.
struct Server {
  explicit Server(const char* address) {
    const auto ip = Ip(address);
    fd = ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ip.is_v6()) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      auto bytes = ip.to_v6().to_bytes();
      std::memcpy(&sa.sin6_addr, bytes.data(), 16);
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin6_port);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(ip.to_v4().to_uint());
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin_port);
    }
    ::listen(fd, 16);
  }
  ~Server() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

std::string BoundDevice(network::Conn& conn) {
  auto* tcp = network::FindIn<&network::StreamLayer::socket>(conn);
  if (!tcp) return "?";
  char name[IF_NAMESIZE] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(tcp->NativeHandle(), SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

class ParallelDialNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    ASSERT_TRUE(testutil::AddVethPair("v0", "10.20.0"));
    ASSERT_TRUE(testutil::Sh("ip route add 198.18.0.0/24 via 10.20.0.2 dev v0a"));
    service::Register<adapter::PauseManager>(ctx_, std::make_shared<adapter::PauseManager>());
  }
  void TearDown() override {
    if (manager_) (void)manager_->Close();
    testutil::ClearRegistry(ctx_);
    testutil::Sh("ip link del v0a 2>/dev/null; ip link del v1a 2>/dev/null; true");
  }

  std::shared_ptr<DefaultDialer> Default(option::DialerOptions options = {}) {
    auto made = NewDefault(ctx_, options);
    EXPECT_TRUE(made);
    return *made;
  }
  Result<network::ConnPtr> Race(network::DialerPtr dialer, std::vector<asio::ip::address> addresses, uint16_t port,
                                bool prefer_ipv6, std::chrono::nanoseconds delay) {
    return nettest::Await(io_, [&]() -> network::Task<Result<network::ConnPtr>> {
      NetworkStrategyOptions strategy;
      strategy.fallback_delay = delay;
      Socksaddr destination(asio::ip::address(), port);
      co_return co_await DialParallelNetwork(ctx_, dialer, "tcp", destination, addresses, prefer_ipv6, strategy);
    });
  }

  // A network manager that detects interfaces, started through all stages.
  void StartManager() {
    option::RouteOptions route;
    route.auto_detect_interface = true;
    auto made = route::NewNetworkManager(ctx_, std::make_shared<testing::CaptureLogger>(), route, {});
    ASSERT_TRUE(made);
    manager_ = *made;
    service::Register<adapter::NetworkManager>(ctx_, std::static_pointer_cast<adapter::NetworkManager>(manager_));
    for (auto stage : adapter::kAllStages) ASSERT_FALSE(manager_->Start(stage));
  }

  Context ctx_ = service::ContextWithRegistry(Context::Background());
  std::shared_ptr<route::NetworkManager> manager_;
  nettest::IoThread io_;
};

TEST_F(ParallelDialNetns, TheOtherFamilyStartsAfterTheDelayWhenThePreferredHangs) {
  Server v6("::1");
  auto dialer = Default();
  const auto start = Clock::now();
  auto conn = Race(dialer, {Ip("198.18.0.1"), Ip("::1")}, v6.port, false, 0ns);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr().Addr(), Ip("::1"));
  EXPECT_GE(elapsed, kDefaultFallbackDelay);
}

TEST_F(ParallelDialNetns, AFailedPreferredFamilyStartsTheOtherAtOnce) {
  Server v4("127.0.0.1");
  const uint16_t closed = Server("::1").port;  // refused once the server is gone
  auto dialer = Default();
  // IPv6 preferred and refused at once; the IPv4 address is dialled long
  // before the delay would have let it.
  const auto start = Clock::now();
  auto conn = nettest::Await(io_, [&]() -> network::Task<Result<network::ConnPtr>> {
    NetworkStrategyOptions strategy;
    strategy.fallback_delay = 30s;
    std::vector<asio::ip::address> addresses{Ip("::1"), Ip("127.0.0.1")};
    Socksaddr destination(asio::ip::address(), v4.port);
    co_return co_await DialParallelNetwork(ctx_, dialer, "tcp", destination, addresses, true, strategy);
  });
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr().Addr(), Ip("127.0.0.1"));
  EXPECT_LT(Clock::now() - start, 30s);

  // Both refused: the preferred family's error is the answer.
  auto failed = Race(dialer, {Ip("127.0.0.1"), Ip("::1")}, closed, false, 0ns);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("127.0.0.1"), std::string::npos) << failed.error().Text();
  EXPECT_EQ(failed.error().Text().find("::1"), std::string::npos) << failed.error().Text();
}

TEST_F(ParallelDialNetns, InterfaceRaceBindsEachAttemptToItsInterface) {
  ASSERT_TRUE(testutil::AddVethPair("v1", "10.21.0"));
  // No default route: every interface is a primary of "fallback" and
  // "hybrid", and each attempt is bound to its own.
  ASSERT_NO_FATAL_FAILURE(StartManager());

  Server server("10.21.0.2");
  option::DialerOptions options;
  options.connect_timeout.value = 400ms;
  auto dialer = Default(options);
  for (auto strategy : {constant::NetworkStrategy::kFallback, constant::NetworkStrategy::kHybrid}) {
    auto conn = nettest::Await(io_, [&]() -> network::Task<Result<network::ConnPtr>> {
      NetworkStrategyOptions s;
      s.strategy = strategy;
      Socksaddr destination(Ip("10.21.0.2"), server.port);
      co_return co_await dialer->DialParallelInterface(ctx_, "tcp", destination, s);
    });
    ASSERT_TRUE(conn) << conn.error().Text();
    // Only the interface that holds the address reaches it when bound.
    EXPECT_EQ(BoundDevice(**conn), "v1b") << constant::NetworkStrategyName(strategy);
  }

  // Nowhere to go: every interface's failure, each named.
  auto failed = nettest::Await(io_, [&]() -> network::Task<Result<network::ConnPtr>> {
    NetworkStrategyOptions s;
    s.strategy = constant::NetworkStrategy::kHybrid;
    Socksaddr destination(Ip("198.18.0.1"), 80);
    co_return co_await dialer->DialParallelInterface(ctx_, "tcp", destination, s);
  });
  ASSERT_FALSE(failed);
  for (const char* name : {"v0a", "v0b", "v1a", "v1b"}) {
    const std::string label = std::string("dial ") + name + " (" + std::to_string(::if_nametoindex(name)) + ")";
    EXPECT_NE(failed.error().Text().find(label), std::string::npos) << failed.error().Text();
  }
}


// A second namespace on a thread of its own, holding a listener on
// 10.21.0.2 at the far end of the veth v1a/v1b.
class PeerNamespace {
 public:
  PeerNamespace() {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (::unshare(CLONE_NEWNET) == 0) tid_ = static_cast<int>(::syscall(SYS_gettid));
      else tid_ = -1;
      cv_.notify_all();
      cv_.wait(lock, [&] { return stage_ > 0; });
      // Commands forked from this thread run in its namespace.
      if (testutil::Sh("ip link set lo up && ip addr add 10.21.0.2/24 dev v1b && ip link set v1b up")) {
        server_ = std::make_unique<Server>("10.21.0.2");
      }
      stage_ = 2;
      cv_.notify_all();
      cv_.wait(lock, [&] { return stage_ > 2; });
      server_.reset();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return tid_ != 0; });
  }
  ~PeerNamespace() {
    {
      std::lock_guard lock(mu_);
      stage_ = 3;
    }
    cv_.notify_all();
    thread_.join();
  }
  int tid() const { return tid_; }
  // Configures the peer end (moved in by the caller) and opens the listener.
  uint16_t Serve() {
    std::unique_lock lock(mu_);
    stage_ = 1;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stage_ == 2; });
    return server_ ? server_->port : 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int tid_ = 0;
  int stage_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(ParallelDialNetns, AFallbackWinMakesTheNextRacesStartEverythingAtOnce) {
  auto clock = std::make_shared<taskmonitor::ManualClock>();
  taskmonitor::ScopedClock scoped(clock);
  PeerNamespace peer;
  ASSERT_GT(peer.tid(), 0);
  ASSERT_TRUE(testutil::Sh("ip link add v1a type veth peer name v1b netns " + std::to_string(peer.tid())));
  const uint16_t port = peer.Serve();
  ASSERT_NE(port, 0);
  // Only a socket bound to v1a finds the route to the peer; everything else
  // takes the default route into the black hole.
  ASSERT_TRUE(testutil::Sh("ip addr add 10.21.0.1/32 dev v1a && ip link set v1a up && "
                           "ip rule add oif v1a table 121 && ip route add 10.21.0.0/24 dev v1a table 121 && "
                           "ip route add default via 10.20.0.2 dev v0a"));
  ASSERT_TRUE(testutil::WaitUntil([] { return testutil::OperUp("v1a"); }));
  ASSERT_NO_FATAL_FAILURE(StartManager());
  ASSERT_TRUE(manager_->DefaultNetworkInterface());
  ASSERT_EQ(manager_->DefaultNetworkInterface()->name, "v0a");

  option::DialerOptions options;
  options.connect_timeout.value = 8s;
  auto dialer = Default(options);
  constexpr auto kDelay = 2s;
  auto dial = [&] {
    const auto start = Clock::now();
    auto conn = nettest::Await(io_, [&]() -> network::Task<Result<network::ConnPtr>> {
      NetworkStrategyOptions s;
      s.strategy = constant::NetworkStrategy::kFallback;
      s.fallback_delay = kDelay;
      Socksaddr destination(Ip("10.21.0.2"), port);
      co_return co_await dialer->DialParallelInterface(ctx_, "tcp", destination, s);
    });
    EXPECT_TRUE(conn) << conn.error().Text();
    if (conn) EXPECT_EQ(BoundDevice(**conn), "v1a");
    return Clock::now() - start;
  };
  // Normal mode: the fallbacks wait for the delay, and one of them wins.
  EXPECT_GE(dial(), kDelay);
  // Within 15 s of that win the fallbacks start with the primary.
  EXPECT_LT(dial(), kDelay);
  clock->Advance(DefaultDialer::kFastFallbackWindow + 1s);
  EXPECT_GE(dial(), kDelay);
  testutil::Sh("ip rule del oif v1a table 121");
}

}  // namespace
}  // namespace quorlane::dialer
