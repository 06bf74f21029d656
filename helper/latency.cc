/*
 * Measures how long gateways take to answer ICMP echoes sent from a physical interface's own IPv4
 * address. PingGateways settles that source once, through PhysicalSource and
 * DefaultRouteInterface, then runs one thread per address; each resolves its address and starts up
 * to three echo threads of its own. A failure for one address only leaves it out of the table,
 * while a missing source fails the whole call. System access goes through LatencySystem, whose
 * Resolve, Echo and Pause must therefore bear calls from several threads at once.
 */
#include "helper/latency.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace corvane {
namespace {

using quorlane::Error;
using quorlane::Result;

std::string IPv4Text(const platform::IPv4Bytes& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string AddressText(const std::string& bytes) {
  char text[INET6_ADDRSTRLEN] = {0};
  // Expects the raw bytes Resolve gives, 4 or 16 of them; any length other than 4 is read as a
  // 16-byte IPv6 address.
  inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

// A 4-byte address, or a 16-byte IPv4-mapped one, as its 4 bytes.
std::optional<platform::IPv4Bytes> AsIPv4(const std::string& bytes) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const char* v4 = nullptr;
  if (bytes.size() == 4)
    v4 = bytes.data();
  else if (bytes.size() == 16 && std::memcmp(bytes.data(), kMapped, 12) == 0)
    v4 = bytes.data() + 12;
  if (!v4) return std::nullopt;
  platform::IPv4Bytes out;
  std::memcpy(out.data(), v4, 4);
  return out;
}

class RealSystem final : public LatencySystem {
 public:
  Result<std::vector<platform::IPv4Route>> Routes() override { return platform::GetIPv4ForwardTable(); }
  Result<platform::InterfaceRow> Interface(uint32_t index) override { return platform::GetInterfaceRow(index); }
  Result<std::vector<std::string>> Addresses(const std::string& name) override {
    return platform::GetUnicastAddresses(name);
  }
  Result<std::string> Resolve(const std::string& host) override {
    in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::string(reinterpret_cast<const char*>(&v4), 4);
    in6_addr v6;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::string(reinterpret_cast<const char*>(&v6), 16);
    addrinfo hints{};
    // Names are looked up as IPv4 only, which is what makes the cast to sockaddr_in below valid;
    // the first address found is the one used. IPv6 literals have already returned above as 16
    // bytes.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
      return Error::New("lookup " + host + ": " + gai_strerror(rc));
    std::string out(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr), 4);
    freeaddrinfo(found);
    return out;
  }
  Result<platform::EchoReply> Echo(const platform::IPv4Bytes& source, const platform::IPv4Bytes& destination,
                                   std::chrono::milliseconds timeout) override {
    return platform::SendEcho(source, destination, kEchoPayload, timeout);
  }
};

Result<std::chrono::nanoseconds> IcmpEcho(LatencySystem& system, const platform::IPv4Bytes& source,
                                          const platform::IPv4Bytes& destination) {
  // The time is taken around the whole call on the steady clock, so a change of the wall clock
  // cannot distort it.
  auto start = std::chrono::steady_clock::now();
  auto reply = system.Echo(source, destination, kEchoTimeout);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!reply) return quorlane::Wrap("IcmpSendEcho2Ex", reply.error());
  if (reply->status != 0) return Error::New(fmt::format("echo status {}", reply->status));
  // An answer from another host says nothing about the destination's latency, so it counts as a
  // failure.
  if (reply->address != destination)
    return Error::New("reply from " + IPv4Text(reply->address) + ", not " + IPv4Text(destination));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

// The best of up to three echoes in flight together, 60 ms apart; no round
// starts once the call's context has ended.
Result<std::chrono::nanoseconds> PingOnce(const quorlane::Context& ctx, LatencySystem& system,
                                          const platform::IPv4Bytes& source, const std::string& address) {
  auto resolved = system.Resolve(address);
  if (!resolved) return resolved.error();
  auto destination = AsIPv4(*resolved);
  if (!destination) return Error::New("not IPv4: " + IPv4Text(source) + " -> " + AddressText(*resolved));
  std::mutex mu;
  std::optional<std::chrono::nanoseconds> best;
  std::vector<std::thread> echoes;
  for (int round = 0; round < 3; ++round) {
    if (ctx.Done()) break;
    if (round > 0) system.Pause(kEchoSpacing);
    // The threads use this function's locals by reference, so they must all be joined before it
    // returns. With no early end, echoes start at about 0, 60 and 120 ms, without waiting for
    // earlier replies.
    echoes.emplace_back([&] {
      auto took = IcmpEcho(system, source, *destination);
      if (!took) return;
      // Only the comparison is under the lock; holding it during the echo would make the rounds
      // run one after another.
      std::lock_guard lock(mu);
      if (!best || *took < *best) best = *took;
    });
  }
  for (auto& echo : echoes) echo.join();
  if (!best) return Error::New("no reply");
  return *best;
}

}  // namespace

std::unique_ptr<LatencySystem> SystemLatency() { return std::make_unique<RealSystem>(); }

Result<platform::InterfaceRow> DefaultRouteInterface(LatencySystem& system) {
  auto routes = system.Routes();
  if (!routes) return quorlane::Wrap("GetIPForwardTable2", routes.error());
  // Empty until a route qualifies, so that a real cost of 0 is not mistaken for "none found".
  std::optional<uint64_t> best_cost;
  uint32_t best_index = 0;
  for (const auto& route : *routes) {
    // Prefix length 0 marks a default route; more specific routes are ignored.
    if (route.prefix_length != 0) continue;
    auto row = system.Interface(route.interface_index);
    if (!row || !row->oper_up || row->type == platform::kIfTypePropVirtual ||
        row->type == platform::kIfTypeSoftwareLoopback || !row->connected)
      continue;
    // Route and interface metrics add up, widened to 64 bits so that the sum cannot wrap. A route
    // metric of 0 on an interface with 25 costs 25 and beats 10 + 50 = 60; on a tie the earlier
    // route stays.
    uint64_t cost = uint64_t{route.metric} + row->metric;
    if (!best_cost || cost < *best_cost) {
      best_cost = cost;
      best_index = route.interface_index;
    }
  }
  if (!best_cost) return Error::New("no default route on a physical interface");
  auto row = system.Interface(best_index);
  if (!row) return quorlane::Wrap(fmt::format("interface {}", best_index), row.error());
  return row;
}

Result<platform::IPv4Bytes> PhysicalSource(LatencySystem& system) {
  auto row = DefaultRouteInterface(system);
  if (!row) return row.error();
  auto addresses = system.Addresses(row->name);
  if (!addresses) return quorlane::Wrap("addresses of " + row->name, addresses.error());
  for (const auto& bytes : *addresses) {
    auto v4 = AsIPv4(bytes);
    if (!v4 || (*v4)[0] == 127 || ((*v4)[0] == 169 && (*v4)[1] == 254)) continue;
    return *v4;
  }
  return Error::New(row->name + " has no usable IPv4 address");
}

Result<LatencyTable> PingGateways(const quorlane::Context& ctx, const std::vector<std::string>& addresses,
                                  LatencySystem& system) {
  auto source = PhysicalSource(system);
  if (!source) return quorlane::Wrap("find the physical interface", source.error());
  std::mutex mu;
  LatencyTable table;
  std::vector<std::thread> probes;
  for (const auto& address : addresses)
    probes.emplace_back([&, address] {
      auto took = PingOnce(ctx, system, *source, address);
      if (!took) return;
      std::lock_guard lock(mu);
      // An address listed twice is probed twice but has one entry, holding the result of whichever
      // probe finished last.
      table[address] = *took;
    });
  for (auto& probe : probes) probe.join();
  return table;
}

}  // namespace corvane
