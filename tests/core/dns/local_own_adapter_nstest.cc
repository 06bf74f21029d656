// The local resolver leaves the DNS servers of the program's own TUN
// adapter out: the rule over server lists, and, in the test's namespace, a
// query that never reaches the server lying in the adapter's prefix.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/dns/local/own_adapters.h"
#include "core/dns/local/resolv_conf.h"
#include "core/dns/local/transport.h"
#include "core/dns/message.h"
#include "core/transport/dialer/dialer.h"
#include "core/common/service/registry.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/support/netns.h"

namespace quorlane::dns::local {
namespace {

using Strings = std::vector<std::string>;

// Each prefix has to parse, since the result of ParsePrefix is dereferenced unchecked. An empty
// list gives an interface known by its name alone.
adapter::NetworkInterface Own(std::string name, std::vector<std::string> prefixes) {
  adapter::NetworkInterface iface;
  iface.name = std::move(name);
  for (const auto& p : prefixes) iface.addresses.push_back(*option::ParsePrefix(p));
  return iface;
}

TEST(LocalOwnAdapters, ServersOfTheProgramsOwnInterfacesAreLeftOut) {
  const auto tun = Own("tun7", {"172.19.0.1/30", "fdfe:dcba:9876::1/126", "fe80::1/64"});
  struct Case {
    const char* name;
    Strings servers;
    std::vector<adapter::NetworkInterface> own;
    Strings kept;
  };
  const Case cases[] = {
      {"no own interface", {"172.19.0.2:53", "1.1.1.1:53"}, {}, {"172.19.0.2:53", "1.1.1.1:53"}},
      {"in the adapter's IPv4 prefix", {"172.19.0.2:53", "1.1.1.1:53", "172.19.0.5:53"}, {tun},
       {"1.1.1.1:53", "172.19.0.5:53"}},
      {"in the adapter's IPv6 prefix", {"[fdfe:dcba:9876::2]:53", "[2001:db8::53]:53"}, {tun}, {"[2001:db8::53]:53"}},
      {"a link-local server goes by its zone", {"[fe80::53%tun7]:53", "[fe80::53%eth0]:53", "[fe80::54]:53"}, {tun},
       {"[fe80::53%eth0]:53", "[fe80::54]:53"}},
      {"an adapter not listed yet goes by name", {"[fe80::53%tun8]:53", "10.0.0.1:53"}, {Own("tun8", {})},
       {"10.0.0.1:53"}},
      {"nothing left gives the fallback", {"172.19.0.2:53"}, {tun}, {"127.0.0.1:53", "[::1]:53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithoutOwnAdapters(c.servers, c.own), c.kept);
  }
}

// Answers every DNS query on one address with the given response code and
// counts the queries.
class Responder {
 public:
  // Port 53 can be bound only with the needed privilege and only on an address the host already
  // has. The thread starts even if bind fails, so a test checks ready() before it relies on the
  // counts.
  Responder(const char* address, uint8_t rcode) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    inet_pton(AF_INET, address, &addr.sin_addr);
    ready_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    thread_ = std::thread([this, rcode] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ again when no query comes; a bare recvfrom
        // would block and the destructor's join would hang.
        if (::poll(&p, 1, 50) != 1) continue;
        uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A DNS header is 12 bytes, so anything shorter is neither counted nor answered.
        if (n < 12) continue;
        // Counted before the reply is sent, so whoever holds the reply already finds its query in
        // queries().
        ++queries_;
        buf[2] |= 0x80;  // a response
        // The response code is the low four bits of byte 3: 0x80 with code 3 becomes 0x83. The
        // rest of the query goes back as it came, so its ID and question still match.
        buf[3] = (buf[3] & 0xf0) | rcode;
        ::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  // The thread uses fd_ until it has been joined, so the socket is closed last.
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ready() const { return ready_; }
  int queries() const { return queries_; }

 private:
  int fd_ = -1;
  bool ready_ = false;
  // Shared between the test's thread and the answering thread, hence atomic like the counter
  // below.
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Holds the names that make an interface the program's own. The list is copied out under the lock,
// so a lookup on another thread can go through its copy while a name is being registered.
class OwnMonitor : public adapter::InterfaceMonitor {
 public:
  std::optional<adapter::NetworkInterface> DefaultInterface() const override { return {}; }
  std::vector<std::string> MyInterfaces() const override {
    std::lock_guard lock(mu_);
    return mine_;
  }
  void RegisterMyInterface(std::string name) override {
    std::lock_guard lock(mu_);
    mine_.push_back(std::move(name));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> mine_;
};

class OwnNetwork : public adapter::NetworkManager {
 public:
  std::shared_ptr<adapter::InterfaceMonitor> InterfaceMonitor() const override { return monitor; }
  // Listed from the start, before the name is registered, so the monitor's list alone decides when
  // the adapter counts as the program's own.
  std::vector<adapter::NetworkInterface> Interfaces() const override { return {Own("qlown0", {"10.77.0.1/30"})}; }
  std::shared_ptr<OwnMonitor> monitor = std::make_shared<OwnMonitor>();
};

TEST(LocalOwnAdapters, AQueryNeverReachesTheAdaptersServer) {
  REQUIRE_NETNS();
  // Both addresses must be up before the responders below can bind to them.
  ASSERT_TRUE(testutil::Sh("ip link set lo up && ip tuntap add dev qlown0 mode tun && "
                           "ip addr add 10.77.0.1/30 dev qlown0 && ip link set qlown0 up"));
  // The differing response codes show which server answered: 3 for the adapter's, 0 for the other.
  Responder adapter_server("10.77.0.1", 3);  // NXDOMAIN
  Responder upstream("127.0.0.1", 0);
  ASSERT_TRUE(adapter_server.ready());
  ASSERT_TRUE(upstream.ready());
  const auto conf = std::filesystem::temp_directory_path() / ("local-own-" + std::to_string(::getpid()));
  // The adapter's server comes first, so it is the one asked as long as nothing leaves it out. The
  // temporary stream is closed at the end of this statement, before the path is handed over.
  std::ofstream(conf) << "nameserver 10.77.0.1\nnameserver 127.0.0.1\n";
  SetResolverConfigPath(conf.string());

  auto ctx = service::ContextWithRegistry(Context::Background());
  auto dialer = dialer::NewWithOptions(ctx, {}, false);
  ASSERT_TRUE(dialer.ok());
  auto manager = std::make_shared<OwnNetwork>();
  Transport transport("local", {}, *dialer, "/nonexistent-hosts", manager);
  nettest::IoThread io;
  auto ask = [&] {
    return nettest::Await(io, [&]() -> network::Task<Result<adapter::DNSMessage>> {
      auto [bounded, cancel] = ctx.WithTimeout(std::chrono::seconds(5));
      auto reply = co_await transport.Exchange(bounded, NewQuery("example.test.", kTypeMX));
      cancel();
      co_return reply;
    });
  };
  // Before the adapter is the program's own, its server is asked first.
  auto reply = ask();
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ((*reply)[3] & 0x0f, 3);
  // The name error counts as a full reply, so the second server has not been asked yet.
  EXPECT_EQ(adapter_server.queries(), 1);

  manager->monitor->RegisterMyInterface("qlown0");
  for (int i = 0; i < 2; ++i) {
    reply = ask();
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    EXPECT_EQ((*reply)[3] & 0x0f, 0);
  }
  EXPECT_EQ(adapter_server.queries(), 1) << "the adapter's server is never asked again";
  // Both queries come from the loop; the first lookup ended at the adapter's server.
  EXPECT_EQ(upstream.queries(), 2);

  // The path outlives this test, so it is set back before the file it names is removed.
  SetResolverConfigPath("/etc/resolv.conf");
  std::filesystem::remove(conf);
  (void)testutil::Sh("ip link del qlown0");
}

}  // namespace
}  // namespace quorlane::dns::local
