// Rule matching benchmark. It first matches one connection against a rule
// list of 100,000 domain suffixes, 10,000 CIDRs and 20 port rules and
// reports the time and the heap allocations per match (a counting
// allocator replaces the global one). Then it opens new SOCKS5
// connections through a core's mixed inbound to a loopback server, once
// without rules and once with that rule list in front of the final rule,
// and races microsocks as the reference.
//
// Usage: rule_bench [matches] [connections] [rounds]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/alloc_count.h"
#include "core/adapter/inbound_context_helpers.h"
#include "core/include/registry.h"
#include "core/kellu/kellu.h"
#include "core/option/options.h"
#include "core/route/rule/rules.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace rule_bench {

using bench::g_allocations;

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorlane;

std::string BigRules(const std::string& final_outbound) {
  std::string suffixes, cidrs, out = "[";
  for (int i = 0; i < 100000; ++i) suffixes += fmt::format("{}\"site{}.example{}\"", i ? "," : "", i, i % 50);
  for (int i = 0; i < 10000; ++i)
    cidrs += fmt::format("{}\"{}.{}.{}.0/24\"", i ? "," : "", 11 + i / 65536 % 50, i / 256 % 256, i % 256);
  out += fmt::format(R"({{"domain_suffix":[{}],"outbound":"{}"}},)", suffixes, final_outbound);
  out += fmt::format(R"({{"ip_cidr":[{}],"outbound":"{}"}})", cidrs, final_outbound);
  for (int p = 0; p < 20; ++p) out += fmt::format(R"(,{{"port":{},"outbound":"{}"}})", 20000 + p, final_outbound);
  return out + "]";
}

void BenchMatch(int matches) {
  Context ctx = include::WithRegistries(Context::Background());
  auto doc = option::ReadConfigDocument(ctx, R"({"route":{"rules":)" + BigRules("direct") + "}}");
  if (!doc) {
    std::fprintf(stderr, "rules: %s\n", doc.error().Text().c_str());
    std::exit(1);
  }
  std::vector<adapter::RulePtr> rules;
  for (const auto& r : doc->route->rules) rules.push_back(*rule::NewRule(ctx, nullptr, r, false));
  // A connection that misses every rule: the whole list is walked.
  adapter::InboundContext base;
  base.EditIdentity().network = constant::Network::kTCP;
  base.EditIdentity().source = network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), 40000);
  base.destination = network::Socksaddr::FromFqdn("www.no-such-site.example7", 443);
  base.domain = "www.no-such-site.example7";
  base.destination_addresses = {boost::asio::ip::make_address("203.0.113.9")};
  adapter::InboundContext m = base;
  int hits = 0;
  const uint64_t allocations_before = g_allocations.load();
  const auto start = Clock::now();
  for (int i = 0; i < matches; ++i) {
    for (const auto& rule : rules) {
      if (rule->Match(m)) {
        ++hits;
        break;
      }
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / matches;
  const double allocations = double(g_allocations.load() - allocations_before) / matches;
  std::printf(
      "match: %zu rules (100000 suffixes, 10000 CIDRs, 20 ports), miss walks all: %.0f ns/match, "
      "%.2f allocations/match (hits %d)\n",
      rules.size(), ns, allocations, hits);
}

int Listener(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4096);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

uint16_t FreePort() {
  uint16_t port;
  ::close(Listener(port));
  return port;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitListening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = Connect(port);
    if (fd >= 0) return ::close(fd), true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One SOCKS5 CONNECT to 127.0.0.1:target; true when the proxy said yes.
bool SocksRoundTrip(uint16_t proxy, uint16_t target) {
  int fd = Connect(proxy);
  if (fd < 0) return false;
  unsigned char hello[] = {5, 1, 0};
  unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(target >> 8), uint8_t(target)};
  unsigned char reply[10];
  bool ok = ::write(fd, hello, 3) == 3 && ::read(fd, reply, 2) == 2 && ::write(fd, request, 10) == 10 &&
            ::read(fd, reply, 10) == 10 && reply[1] == 0;
  ::close(fd);
  return ok;
}

// Connections per second from four clients.
double Rate(uint16_t proxy, uint16_t target, int connections) {
  std::atomic<int> next{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&] {
      while (next.fetch_add(1) < connections)
        if (!SocksRoundTrip(proxy, target)) ++failed;
    });
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stderr, "%d connections failed\n", failed.load());
  return connections / seconds;
}

double CoreRate(const std::string& rules, uint16_t target, int connections) {
  const uint16_t port = FreePort();
  Context ctx = include::WithRegistries(Context::Background());
  auto doc = option::ReadConfigDocument(ctx, fmt::format(R"({{"log":{{"disabled":true}},
        "inbounds":[{{"type":"mixed","listen":"127.0.0.1","listen_port":{}}}],
        "outbounds":[{{"type":"direct","tag":"direct"}}],"route":{{"rules":{},"final":"direct"}}}})",
                                                         port, rules));
  if (!doc) {
    std::fprintf(stderr, "core: %s\n", doc.error().Text().c_str());
    std::exit(1);
  }
  kellu::Options options;
  options.options = std::move(*doc);
  options.context = ctx;
  auto core = kellu::New(std::move(options));
  if (!core || (*core)->Start()) {
    std::fprintf(stderr, "core did not start\n");
    std::exit(1);
  }
  WaitListening(port);
  const double rate = Rate(port, target, connections);
  (void)(*core)->Close();
  return rate;
}

void BenchConnections(int connections, int rounds) {
  uint16_t target;
  const int server = Listener(target);
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{server, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  });
  // Alternating runs, the best of each kept, so that neither the order
  // (sockets left in TIME_WAIT by the run before) nor a burst of load from
  // elsewhere favours either; every round is printed to show the spread.
  const std::string big = BigRules("direct");
  double plain = 0, ruled = 0;
  for (int round = 0; round < rounds; ++round) {
    const double with_rules = CoreRate(big, target, connections);
    const double without = CoreRate("[]", target, connections);
    std::printf("round %d: no rules %.0f/s, with the rule list %.0f/s\n", round + 1, without, with_rules);
    ruled = std::max(ruled, with_rules);
    plain = std::max(plain, without);
  }

  const uint16_t socks = FreePort();
  std::string port_text = std::to_string(socks);
  const char* argv[] = {"microsocks", "-i", "127.0.0.1", "-p", port_text.c_str(), nullptr};
  pid_t pid = -1;
  double peer = 0;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&quiet, 1, 2);
  const int spawned = posix_spawnp(&pid, "microsocks", &quiet, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned == 0 && WaitListening(socks)) peer = Rate(socks, target, connections);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  stop = true;
  acceptor.join();
  ::close(server);
  std::printf(
      "new connections/s through the mixed inbound: no rules %.0f, with the rule list %.0f "
      "(%.1f%% of the rate lost), microsocks %.0f (core/microsocks %.2f)\n",
      plain, ruled, 100.0 * (1.0 - ruled / plain), peer, peer > 0 ? plain / peer : 0.0);
}

}  // namespace

int Main(int argc, char** argv) {
  const int matches = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  BenchMatch(matches);
  BenchConnections(connections, rounds);
  return 0;
}

}  // namespace rule_bench
