// The network manager in a namespace of the test's own: the default
// interface found from the routes, a link taken down, a new default route,
// the sockets a reset closes, the interface kinds read from the system and
// the automatic-interface hook.
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/adapter/pause_manager.h"
#include "core/common/service/registry.h"
#include "core/route/conn.h"
#include "core/route/network.h"
#include "core/transport/dialer/dialer.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/support/netns.h"
#include "tests/support/registry_context.h"
#include "tests/support/wait_until.h"

namespace quorlane::route {
namespace {

namespace asio = boost::asio;
using network::Socksaddr;

bool Logged(const testing::CaptureLogger& logger, log::Level level, const std::string& text) {
  for (const auto& line : logger.Lines())
    if (line.level == level && line.text == text) return true;
  return false;
}

// The check runs 1 s after the last change notice, and a new veth's IPv6
// addresses keep sending notices for a while as they settle: a loaded
// machine needs well over the bare second.
constexpr std::chrono::milliseconds kSettle{15000};

int IfIndex(const char* name) { return static_cast<int>(::if_nametoindex(name)); }

std::string BoundDevice(int fd) {
  char name[IF_NAMESIZE] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

class NetworkManagerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    ASSERT_TRUE(testutil::AddVethPair("v0", "10.10.0"));
    ASSERT_TRUE(testutil::Sh("ip route add default via 10.10.0.2 dev v0a"));
    service::Register<adapter::PauseManager>(ctx_, pause_);
    service::Register<adapter::ConnectionManager>(ctx_, connections_);
  }
  void TearDown() override {
    if (manager_) (void)manager_->Close();
    if (connections_) (void)connections_->Close();
    testutil::ClearRegistry(ctx_);
    testutil::Sh("ip link del v0a 2>/dev/null; ip link del v1a 2>/dev/null; true");
  }

  void Make(option::RouteOptions route = {}) {
    route.auto_detect_interface = true;
    auto made = NewNetworkManager(ctx_, logger_, route, {});
    ASSERT_TRUE(made) << made.error().Text();
    manager_ = *made;
    service::Register<adapter::NetworkManager>(ctx_, std::static_pointer_cast<adapter::NetworkManager>(manager_));
  }
  void StartAll() {
    for (auto stage : adapter::kAllStages) ASSERT_FALSE(manager_->Start(stage));
  }

  Context ctx_ = service::ContextWithRegistry(Context::Background());
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<adapter::PauseManager> pause_ = std::make_shared<adapter::PauseManager>();
  std::shared_ptr<ConnectionManager> connections_ = std::make_shared<ConnectionManager>();
  std::shared_ptr<NetworkManager> manager_;
  nettest::IoThread io_;
};

TEST_F(NetworkManagerNetns, FollowsTheDefaultRouteAndResetsOnChange) {
  Make();
  StartAll();
  auto current = manager_->DefaultNetworkInterface();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->name, "v0a");
  EXPECT_EQ(current->index, IfIndex("v0a"));
  EXPECT_EQ(current->type, constant::InterfaceType::kEthernet);
  EXPECT_TRUE(Logged(*logger_, log::kLevelInfo, "updated default interface v0a, index " + std::to_string(IfIndex("v0a"))));

  // A tracked outbound socket, opened through the default dialer.
  int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = inet_addr("10.10.0.2");
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listen_fd, 8), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto dialer = dialer::NewWithOptions(ctx_, {}, false);
  ASSERT_TRUE(dialer) << dialer.error().Text();
  auto conn = nettest::Await(io_, [&]() -> network::Task<Result<network::ConnPtr>> {
    co_return co_await (*dialer)->DialContext(ctx_, "tcp", Socksaddr(asio::ip::make_address("10.10.0.2"), ntohs(sa.sin_port)));
  });
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_EQ(connections_->Count(), 1);

  // The only default route goes with its link: the network pauses, and
  // nothing is reset yet.
  ASSERT_TRUE(testutil::Sh("ip link set v0a down"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return Logged(*logger_, log::kLevelError, "missing default interface"); },
                                  kSettle));
  EXPECT_TRUE(pause_->IsNetworkPaused());
  EXPECT_FALSE(manager_->DefaultNetworkInterface());
  EXPECT_EQ(connections_->Count(), 1);

  // A new default route over another link wakes the network and closes the
  // tracked socket.
  ASSERT_TRUE(testutil::AddVethPair("v1", "10.11.0"));
  ASSERT_TRUE(testutil::Sh("ip route add default via 10.11.0.2 dev v1a"));
  const std::string updated = "updated default interface v1a, index " + std::to_string(IfIndex("v1a"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return Logged(*logger_, log::kLevelInfo, updated); },
                                  kSettle));
  EXPECT_FALSE(pause_->IsNetworkPaused());
  EXPECT_TRUE(testutil::WaitUntil([&] { return connections_->Count() == 0; }));
  auto lines = logger_->Texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "missing default interface"), 1);
  ::close(listen_fd);
}

TEST_F(NetworkManagerNetns, ReadsInterfaceKindsFromTheSystem) {
  ASSERT_TRUE(testutil::Sh("ip tuntap add mode tun name qt0"));
  Make();
  ASSERT_FALSE(manager_->UpdateInterfaces());
  auto kind = [&](const std::string& name) {
    for (const auto& iface : manager_->Interfaces())
      if (iface.name == name) return constant::InterfaceTypeName(iface.type);
    return std::string("missing");
  };
  EXPECT_EQ(kind("v0a"), "ethernet");
  EXPECT_EQ(kind("lo"), "other");
  EXPECT_EQ(kind("qt0"), "other");
  testutil::Sh("ip link del qt0");
}

TEST_F(NetworkManagerNetns, AutomaticInterfaceHookBindsByDestination) {
  ASSERT_TRUE(testutil::AddVethPair("v1", "10.11.0"));
  Make();
  StartAll();
  auto hook = manager_->AutoDetectInterfaceFunc();
  ASSERT_TRUE(hook);
  struct Case {
    const char* address;
    const char* bound;  // "" = unbound
  };
  const Case cases[] = {
      {"10.11.0.7:80", "v1a"},  // inside v1a's subnet
      {"10.10.0.2:80", "v0b"},  // an address of v0b itself
      {"192.0.2.1:80", "v0a"},  // anywhere else: the default interface
      {"127.0.0.1:80", ""},     // loopback is never bound
  };
  for (const auto& c : cases) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_FALSE(hook("tcp4", c.address, fd)) << c.address;
    EXPECT_EQ(BoundDevice(fd), c.bound) << c.address;
    ::close(fd);
  }
  ASSERT_TRUE(testutil::Sh("ip route del default"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !manager_->DefaultNetworkInterface(); }, kSettle));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Error err = hook("tcp4", "192.0.2.1:80", fd);
  EXPECT_EQ(err.Text(), "no route to internet");
  ::close(fd);
}

}  // namespace
}  // namespace quorlane::route
