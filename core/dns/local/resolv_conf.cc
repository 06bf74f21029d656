/*
 * Keeps one immutable snapshot of the parsed resolver file for the process. CurrentResolverConfig
 * does the first reading, lets one caller at a time replace an aged snapshot and hands out the
 * current one; a holder keeps its snapshot through later refreshes. SetResolverConfigPath switches
 * the file and replaces the snapshot at once.
 */
#include "core/dns/local/resolv_conf.h"

#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

namespace quorlane::dns::local {
namespace {

constexpr auto kRefresh = std::chrono::seconds(5);

struct State {
  std::mutex path_mu;
  std::string path = "/etc/resolv.conf";
  std::once_flag first;
  std::atomic<std::shared_ptr<const ResolverConfig>> current;
  std::atomic<int64_t> last_check{0};
  std::atomic<bool> refreshing{false};
};
State& Global() {
  // Never deleted, so code that runs during static destruction can still use it.
  static auto* state = new State();
  return *state;
}
std::string Path() {
  std::lock_guard lock(Global().path_mu);
  return Global().path;
}
int64_t NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

ResolverConfig ReadResolverConfig(const std::string& path) {
  ResolverConfig config;
  std::ifstream in(path);
  std::string line;
  while (in && std::getline(in, line)) {
    if (auto c = line.find_first_of("#;"); c != std::string::npos) line.resize(c);
    std::istringstream fields(line);
    std::string key, value;
    // Only nameserver lines count; timeout and attempts keep the defaults of ResolverConfig.
    if (!(fields >> key >> value) || key != "nameserver") continue;
    std::string zone;
    std::string host = value;
    if (auto pct = host.find('%'); pct != std::string::npos) {
      zone = host.substr(pct + 1);
      host.resize(pct);
    }
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(host, ec);
    if (ec) continue;
    if (addr.is_v6()) {
      auto b = addr.to_v6().to_bytes();
      if (b[0] == 0xfe && b[1] == 0xc0) continue;  // deprecated site-local default resolvers
      // Puts the zone back inside the brackets: fe80::1%eth0 becomes [fe80::1%eth0]:53.
      config.servers.push_back("[" + host + (zone.empty() ? "" : "%" + zone) + "]:53");
    } else {
      config.servers.push_back(host + ":53");
    }
  }
  if (config.servers.empty()) config.servers = {"127.0.0.1:53", "[::1]:53"};
  return config;
}

std::shared_ptr<const ResolverConfig> CurrentResolverConfig() {
  State& s = Global();
  std::call_once(s.first, [&s] {
    s.current.store(std::make_shared<const ResolverConfig>(ReadResolverConfig(Path())));
    s.last_check.store(NowTicks());
  });
  bool expected = false;
  // The caller that flips the flag checks the age and reads the file; others arriving meanwhile go
  // on with the present snapshot instead of waiting.
  if (s.refreshing.compare_exchange_strong(expected, true)) {
    const int64_t now = NowTicks();
    if (now - s.last_check.load() >= std::chrono::steady_clock::duration(kRefresh).count()) {
      s.last_check.store(now);
      s.current.store(std::make_shared<const ResolverConfig>(ReadResolverConfig(Path())));
    }
    s.refreshing.store(false);
  }
  return s.current.load();
}

void SetResolverConfigPath(std::string path) {
  State& s = Global();
  {
    std::lock_guard lock(s.path_mu);
    s.path = std::move(path);
  }
  // Spends the once-only first reading, which could otherwise still run at a later call.
  CurrentResolverConfig();
  s.current.store(std::make_shared<const ResolverConfig>(ReadResolverConfig(Path())));
  s.last_check.store(NowTicks());
}

}  // namespace quorlane::dns::local
