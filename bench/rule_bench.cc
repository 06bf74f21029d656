// Rule matching benchmark. It first matches one connection against a rule
// list of 100,000 domain suffixes, 10,000 CIDRs and 20 port rules and
// reports the time and the heap allocations per match (a counting
// allocator replaces the global one). Then it opens new SOCKS5
// connections through a core's mixed inbound to a loopback server, once
// without rules and once with that rule list in front of the final rule,
// addressed by IP and by name (which the core resolves before it dials),
// and races microsocks as the reference.
//
// Usage: rule_bench [matches] [connections] [rounds]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/alloc_count.h"
#include "bench/peers.h"
#include "core/adapter/inbound_context_helpers.h"
#include "core/include/registry.h"
#include "core/kellu/kellu.h"
#include "core/option/options.h"
#include "core/route/rule/rules.h"

// One of the programs of core_benches (bench_main.cc runs it by its name).
namespace rule_bench {

using bench::Connect;
using bench::FreePort;
using bench::g_allocations;
using bench::WaitListening;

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

bool ReadFull(int fd, unsigned char* out, size_t size) {
  for (size_t got = 0; got < size;) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// The name the domain-addressed connections ask for: the system hosts file
// maps it to 127.0.0.1, so the core resolves it without a name server.
constexpr std::string_view kTargetName = "localhost";

// One SOCKS5 CONNECT to the target, by its address 127.0.0.1 or, with
// `by_name`, by kTargetName; true when the proxy said yes.
bool SocksRoundTrip(uint16_t proxy, uint16_t target, bool by_name) {
  int fd = Connect(proxy);
  if (fd < 0) return false;
  unsigned char hello[] = {5, 1, 0};
  std::vector<unsigned char> request = {5, 1, 0};
  if (by_name) {
    request.push_back(3);
    request.push_back(uint8_t(kTargetName.size()));
    request.insert(request.end(), kTargetName.begin(), kTargetName.end());
  } else {
    request.insert(request.end(), {1, 127, 0, 0, 1});
  }
  request.insert(request.end(), {uint8_t(target >> 8), uint8_t(target)});
  unsigned char reply[22];
  bool ok = ::write(fd, hello, 3) == 3 && ReadFull(fd, reply, 2) &&
            ::write(fd, request.data(), request.size()) == ssize_t(request.size()) && ReadFull(fd, reply, 4) &&
            reply[1] == 0;
  // The rest of the reply is the bound address, IPv4 or IPv6, and its port:
  // read to its end, so that the close sends no reset.
  ok = ok && ReadFull(fd, reply + 4, reply[3] == 4 ? 18 : 6);
  ::close(fd);
  return ok;
}

double ProcessCpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6 + usage.ru_stime.tv_usec;
}

// Connections per second from four clients, and this process's CPU per
// connection (the clients, the core and the target server together: the
// difference between two runs is what the core does differently). On a
// busy machine the rate follows the load; the CPU figure holds steadier.
struct RateFigures {
  double per_second = 0;
  double cpu_micros = 0;
};

RateFigures Rate(uint16_t proxy, uint16_t target, int connections, bool by_name) {
  std::atomic<int> next{0}, failed{0};
  const double cpu_before = ProcessCpuMicros();
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&] {
      while (next.fetch_add(1) < connections)
        if (!SocksRoundTrip(proxy, target, by_name)) ++failed;
    });
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stderr, "%d connections failed\n", failed.load());
  return {connections / seconds, (ProcessCpuMicros() - cpu_before) / connections};
}

RateFigures CoreRate(const std::string& rules, uint16_t target, int connections, bool by_name) {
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
  const RateFigures figures = Rate(port, target, connections, by_name);
  (void)(*core)->Close();
  return figures;
}

void BenchConnections(int connections, int rounds) {
  uint16_t target;
  const int server = bench::ListenLoopback(target, 4096);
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
  // Connections addressed by name run the domain rules on a name and
  // resolve it before the dial; those addressed by IP match the CIDRs.
  const std::string big = BigRules("direct");
  struct Kind {
    const char* name;
    bool by_name;
    RateFigures plain = {}, ruled = {};
  };
  // The best rate of each and the least CPU, each over the rounds.
  auto keep = [](RateFigures& best, const RateFigures& run) {
    best.per_second = std::max(best.per_second, run.per_second);
    best.cpu_micros = best.cpu_micros == 0 ? run.cpu_micros : std::min(best.cpu_micros, run.cpu_micros);
  };
  Kind kinds[] = {{"by IP", false}, {"by name", true}};
  for (int round = 0; round < rounds; ++round)
    for (Kind& kind : kinds) {
      const RateFigures with_rules = CoreRate(big, target, connections, kind.by_name);
      const RateFigures without = CoreRate("[]", target, connections, kind.by_name);
      std::printf("round %d, %s: no rules %.0f/s (%.1f CPU-us each), with the rule list %.0f/s (%.1f CPU-us)\n",
                  round + 1, kind.name, without.per_second, without.cpu_micros, with_rules.per_second,
                  with_rules.cpu_micros);
      keep(kind.ruled, with_rules);
      keep(kind.plain, without);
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
  if (spawned == 0 && WaitListening(socks)) peer = Rate(socks, target, connections, false).per_second;
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  stop = true;
  acceptor.join();
  ::close(server);
  std::printf("load average %s\n", bench::LoadAverage().c_str());
  for (const Kind& kind : kinds)
    std::printf(
        "new connections/s through the mixed inbound, addressed %s: no rules %.0f, with the rule list %.0f "
        "(%.1f%% of the rate lost); CPU per connection %.1f us, with the rule list %.1f us (%+.1f us)\n",
        kind.name, kind.plain.per_second, kind.ruled.per_second,
        100.0 * (1.0 - kind.ruled.per_second / kind.plain.per_second), kind.plain.cpu_micros, kind.ruled.cpu_micros,
        kind.ruled.cpu_micros - kind.plain.cpu_micros);
  std::printf("microsocks, addressed by IP: %.0f (core/microsocks %.2f)\n", peer,
              peer > 0 ? kinds[0].plain.per_second / peer : 0.0);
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
