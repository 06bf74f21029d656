/*
 * Spreads a dial over a destination's addresses and picks interfaces for a network strategy. The
 * serial functions hand the work to the most capable interface the dialer implements: the whole
 * address list, one address with the strategy, or a plain dial. The parallel dial splits the
 * addresses by family and races two serial dials against each other through a Race.
 * ChooseInterfaces touches no sockets and works purely on the lists it is given.
 */
#include "core/transport/dialer/parallel.h"

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>

#include "core/transport/dialer/race.h"

namespace quorlane::dialer {

namespace asio = boost::asio;
using network::ConnPtr;
using network::PacketConnPtr;
using network::Socksaddr;

namespace {

// Guarantees a list with at least one address, which the callers rely on. Calling with neither
// addresses nor an IP destination is a programming error and ends the process instead of returning
// an error.
std::vector<asio::ip::address> AddressesOrDestination(const Socksaddr& destination,
                                                      std::vector<asio::ip::address> addresses) {
  if (!addresses.empty()) return addresses;
  if (!destination.IsIP()) {
    std::fputs("invalid usage\n", stderr);
    std::abort();
  }
  return {destination.Addr()};
}

// The order of the tests matters: to_v6 throws on an IPv4 address, so it must run on IPv6 ones
// alone.
bool IsIPv4Family(const asio::ip::address& a) { return a.is_v4() || a.to_v6().is_v4_mapped(); }

std::chrono::nanoseconds FallbackDelay(std::chrono::nanoseconds delay) {
  return delay.count() > 0 ? delay : std::chrono::nanoseconds(kDefaultFallbackDelay);
}

bool HasType(const std::vector<constant::InterfaceType>& types, constant::InterfaceType type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

network::Task<Result<ConnPtr>> DialSerialNetwork(Context ctx, network::Dialer& dialer, std::string network,
                                                 Socksaddr destination, std::vector<asio::ip::address> addresses,
                                                 NetworkStrategyOptions strategy) {
  addresses = AddressesOrDestination(destination, std::move(addresses));
  // This test comes first because such a dialer takes the full list and does its own ordering; the
  // loop below would feed it single addresses.
  if (auto* whole = dynamic_cast<ParallelNetworkDialer*>(&dialer))
    co_return co_await whole->DialParallelNetwork(std::move(ctx), std::move(network), std::move(destination),
                                                  std::move(addresses), std::move(strategy));
  auto* interfaces = dynamic_cast<ParallelInterfaceDialer*>(&dialer);
  std::vector<Error> errors;
  for (const auto& address : addresses) {
    Socksaddr target(address, destination.Port());
    // No co_await inside ?: (g++ 12 mishandles the temporaries there).
    Result<ConnPtr> conn = Error::New("unreachable");
    // A dialer without interface support gets the plain dial, and the strategy has no effect on
    // it.
    if (interfaces)
      conn = co_await interfaces->DialParallelInterface(ctx, network, target, strategy);
    else
      conn = co_await dialer.DialContext(ctx, network, target);
    if (conn) co_return conn;
    errors.push_back(conn.error());
    // Once the context has ended there is no point in trying further addresses; the errors
    // collected so far are returned.
    if (ctx.Done()) break;
  }
  co_return Join(std::move(errors));
}

network::Task<Result<ConnPtr>> DialParallelNetwork(Context ctx, network::DialerPtr dialer, std::string network,
                                                   Socksaddr destination, std::vector<asio::ip::address> addresses,
                                                   bool prefer_ipv6, NetworkStrategyOptions strategy) {
  addresses = AddressesOrDestination(destination, std::move(addresses));
  // Settled before the strategy is copied into the racers, so the timer here and any interface
  // race below use the same delay: 0 becomes 300 ms for both.
  strategy.fallback_delay = FallbackDelay(strategy.fallback_delay);
  std::vector<asio::ip::address> v4, v6;
  for (const auto& a : addresses) (IsIPv4Family(a) ? v4 : v6).push_back(a);
  // With one family missing there is nothing to race. Both cannot be empty, since the list holds
  // at least one address.
  if (v4.empty() || v6.empty())
    co_return co_await DialSerialNetwork(std::move(ctx), *dialer, std::move(network), std::move(destination),
                                         std::move(addresses), std::move(strategy));

  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race<ConnPtr>>(executor);
  std::vector<Context::CancelFunc> cancels;
  auto start = [&](bool primary) {
    auto [child, cancel] = ctx.WithCancel();
    cancels.push_back(cancel);
    // Everything is captured by value because the losing task may run on after this coroutine has
    // returned.
    race->Spawn(primary, [d = dialer, child = child, network, destination, strategy,
                          list = (primary == prefer_ipv6 ? v6 : v4)]() -> network::Task<Result<ConnPtr>> {
      co_return co_await DialSerialNetwork(child, *d, network, destination, list, strategy);
    });
  };
  start(true);
  asio::steady_timer timer(executor, strategy.fallback_delay);
  bool timer_running = true;
  // Each side delivers a single result, so one slot per side is enough to tell when both have
  // failed.
  std::optional<Error> primary_error, fallback_error;
  Result<ConnPtr> out = Error::New("unreachable");
  for (;;) {
    auto next = co_await race->Next(timer_running ? &timer : nullptr);
    // The delay has passed, or was cut to zero by an early failure. From here on Next waits
    // without a timer, so the second family starts once.
    if (!next) {
      timer_running = false;
      start(false);
      continue;
    }
    if (next->conn) {
      out = std::move(next->conn);
      break;
    }
    (next->primary ? primary_error : fallback_error) = next->conn.error();
    if (primary_error && fallback_error) {
      out = *primary_error;
      break;
    }
    // The preferred family failed early: the other one starts now.
    if (next->primary && timer_running) timer.expires_after(std::chrono::nanoseconds(0));
  }
  // Return goes before the cancels, so that a connection finished by the losing side is closed by
  // its own task instead of being queued with nobody to read it.
  race->Return();
  for (auto& cancel : cancels) cancel();
  co_return out;
}

// Follows the same three-way dispatch as DialSerialNetwork. The address that worked is returned
// with the connection, because a caller who passed a list cannot tell otherwise which one was
// used.
network::Task<Result<std::pair<PacketConnPtr, Socksaddr>>> ListenSerialNetworkPacket(
    Context ctx, network::Dialer& dialer, Socksaddr destination, std::vector<asio::ip::address> addresses,
    NetworkStrategyOptions strategy) {
  addresses = AddressesOrDestination(destination, std::move(addresses));
  if (auto* whole = dynamic_cast<ParallelNetworkDialer*>(&dialer))
    co_return co_await whole->ListenSerialNetworkPacket(std::move(ctx), std::move(destination), std::move(addresses),
                                                        std::move(strategy));
  auto* interfaces = dynamic_cast<ParallelInterfaceDialer*>(&dialer);
  std::vector<Error> errors;
  for (const auto& address : addresses) {
    Socksaddr target(address, destination.Port());
    Result<PacketConnPtr> conn = Error::New("unreachable");
    if (interfaces)
      conn = co_await interfaces->ListenSerialInterfacePacket(ctx, target, strategy);
    else
      conn = co_await dialer.ListenPacket(ctx, target);
    if (conn) co_return std::make_pair(std::move(*conn), target);
    errors.push_back(conn.error());
  }
  co_return Join(std::move(errors));
}

InterfaceChoice ChooseInterfaces(const NetworkStrategyOptions& strategy,
                                 const std::vector<adapter::NetworkInterface>& interfaces, int default_index) {
  using constant::NetworkStrategy;
  InterfaceChoice choice;
  if (!strategy.strategy) return choice;
  // Keeps the order of `interfaces`, not the order in which the types are listed.
  auto of_types = [&](const std::vector<constant::InterfaceType>& types) {
    std::vector<adapter::NetworkInterface> out;
    for (const auto& i : interfaces)
      if (HasType(types, i.type)) out.push_back(i);
    return out;
  };
  switch (*strategy.strategy) {
    case NetworkStrategy::kDefault:
      // Configured types outrank the default interface; with neither, every interface is a
      // primary. This strategy leaves the fallbacks empty.
      if (!strategy.types.empty()) {
        choice.primaries = of_types(strategy.types);
      } else if (default_index != 0) {
        for (const auto& i : interfaces)
          if (i.index == default_index) choice.primaries.push_back(i);
      } else {
        choice.primaries = interfaces;
      }
      break;
    case NetworkStrategy::kHybrid:
      // All matches are primaries and thus start together, with no delayed group.
      choice.primaries = strategy.types.empty() ? interfaces : of_types(strategy.types);
      break;
    case NetworkStrategy::kFallback:
      if (!strategy.types.empty()) {
        choice.primaries = of_types(strategy.types);
      } else if (default_index != 0) {
        // If the default interface is not in the list, the primaries stay empty, and without
        // fallback types all the interfaces become fallbacks.
        for (const auto& i : interfaces)
          if (i.index == default_index) {
            choice.primaries.push_back(i);
            break;
          }
      } else {
        choice.primaries = interfaces;
      }
      if (!strategy.fallback_types.empty()) {
        choice.fallbacks = of_types(strategy.fallback_types);
      } else {
        // Takes what the primaries left over, by index. Interfaces 1, 2 and 3 with default 2 give
        // primary 2 and fallbacks 1 and 3; with no default known all three are primaries and
        // nothing is left.
        for (const auto& i : interfaces)
          if (std::none_of(choice.primaries.begin(), choice.primaries.end(),
                           [&](const adapter::NetworkInterface& p) { return p.index == i.index; }))
            choice.fallbacks.push_back(i);
      }
      break;
  }
  return choice;
}

}  // namespace quorlane::dialer
