// The default dialer's interface race: a network strategy chooses primary
// and fallback interfaces from the network manager, and each attempt's
// socket is bound to its interface.
#include <boost/asio/this_coro.hpp>

#include "core/common/taskmonitor/clock.h"
#include "core/transport/dialer/default.h"
#include "core/transport/dialer/race.h"

namespace quorlane::dialer {

namespace asio = boost::asio;
using network::ConnPtr;
using network::PacketConnPtr;
using network::Socksaddr;

namespace {

// Gives the integer form that network_last_fallback_ stores. Zero is reserved there for "no recent
// fallback"; DialParallelInterface turns any other value back into a time point.
int64_t Ticks(taskmonitor::TimePoint t) { return t.time_since_epoch().count(); }

// The interfaces a strategy dials over, without this program's own.
Result<std::pair<InterfaceChoice, int>> Choose(adapter::NetworkManager* manager,
                                               const NetworkStrategyOptions& strategy) {
  std::vector<adapter::NetworkInterface> interfaces;
  // Zero stands for no known default interface. The value is returned beside the choice because
  // BoundTo must compare against the same index.
  int default_index = 0;
  if (manager) {
    std::vector<std::string> mine;
    if (auto monitor = manager->InterfaceMonitor()) {
      mine = monitor->MyInterfaces();
      if (auto current = monitor->DefaultInterface()) default_index = current->index;
    }
    // Own interfaces are dropped before the choice, so a strategy that takes every interface
    // cannot pick one of them. Without a manager the list stays empty and the call ends in the
    // error below.
    for (auto& iface : manager->NetworkInterfaces())
      if (std::find(mine.begin(), mine.end(), iface.name) == mine.end()) interfaces.push_back(std::move(iface));
  }
  InterfaceChoice choice = ChooseInterfaces(strategy, interfaces, default_index);
  // Fallbacks alone are enough to go on, for instance when the default interface is not in the
  // list under the fallback strategy.
  if (choice.primaries.empty() && choice.fallbacks.empty()) return Error::New("no available network interface");
  return std::make_pair(std::move(choice), default_index);
}

// `base` with a bind hook for `iface` appended, unless it is the default
// interface (which the base hooks already reach).
network::SocketDialSettings BoundTo(network::SocketDialSettings base, const adapter::NetworkInterface& iface,
                                    int default_index) {
  if (iface.index == default_index) return base;
  // The chain is copied before the hook is added: `base` shares its chain with the settings it
  // came from, and appending in place would bind later dials to this interface too.
  auto chain = base.control ? std::make_shared<network::ControlChain>(*base.control)
                            : std::make_shared<network::ControlChain>();
  chain->Append(network::BindToInterfaceIndex(iface.index));
  base.control = std::move(chain);
  return base;
}

std::string Label(const adapter::NetworkInterface& iface) {
  return iface.name + " (" + std::to_string(iface.index) + ")";
}

}  // namespace

// Runs one attempt per interface in a Race and returns the first connection. In normal mode the
// fallbacks wait for the delay or for a primary's failure; in fast mode, soon after a fallback has
// won, both groups start together. The mode is carried from dial to dial by the time in
// network_last_fallback_.
network::Task<Result<ConnPtr>> DefaultDialer::DialParallelInterface(Context ctx, std::string network,
                                                                    Socksaddr destination,
                                                                    NetworkStrategyOptions strategy) {
  if (!strategy.strategy) co_return co_await DialContext(std::move(ctx), std::move(network), std::move(destination));
  auto chosen = Choose(network_manager_.get(), strategy);
  if (!chosen) co_return chosen.error();
  const InterfaceChoice& choice = chosen->first;
  const int default_index = chosen->second;
  const auto delay = strategy.fallback_delay.count() > 0 ? strategy.fallback_delay
                                                         : std::chrono::nanoseconds(kDefaultFallbackDelay);
  const bool udp = network::IsUDPNetwork(network);
  // One set of settings for both families, without TCP Fast Open.
  network::SocketDialSettings base = udp ? udp_dialer4_ : dialer4_;
  base.fast_open = false;
  // The settings come from the IPv4 dialer, so their local address cannot be used for an IPv6
  // destination.
  if (destination.Unmap().Addr().is_v6()) base.local.reset();

  auto executor = co_await asio::this_coro::executor;
  const auto started = taskmonitor::CurrentClock().Now();
  const int64_t last = network_last_fallback_->load();
  // Fast mode needs a recorded fallback win that is younger than the window; a stored 0 rules it
  // out whatever the clock says.
  const bool fast = last != 0 && started - taskmonitor::TimePoint(taskmonitor::Duration(last)) < kFastFallbackWindow;
  auto race = std::make_shared<Race<ConnPtr>>(executor);
  std::vector<Context::CancelFunc> cancels;
  auto last_fallback = network_last_fallback_;
  auto spawn = [&](const adapter::NetworkInterface& iface, bool primary, Context attempt_ctx) {
    // The task can outlive this call, so it captures copies. The raw race pointer stays valid
    // because Race::Attempt holds a shared pointer while the attempt runs.
    race->Spawn(primary, [attempt_ctx, iface, primary, fast, delay, started, last_fallback, race = race.get(), udp,
                          executor, destination, settings = BoundTo(base, iface, default_index)]() mutable
                -> network::Task<Result<ConnPtr>> {
      Result<ConnPtr> conn = Error::New("unreachable");
      if (udp) {
        auto made = network::DialUdpWith(executor, settings, destination);
        conn = made ? Result<ConnPtr>(ConnPtr(std::move(*made))) : Result<ConnPtr>(made.error());
      } else {
        auto made = co_await network::DialTcpWith(attempt_ctx, settings, destination);
        conn = made ? Result<ConnPtr>(ConnPtr(std::move(*made))) : Result<ConnPtr>(made.error());
      }
      if (!conn) co_return Wrap("dial " + Label(iface), conn.error());
      // A primary that arrives late but within the delay shows the primary
      // path works again: the next race uses the normal mode.
      if (fast && primary && race->Returned() && taskmonitor::CurrentClock().Now() - started < delay)
        last_fallback->store(0);
      co_return conn;
    });
  };
  // The fallbacks share one cancellable child context. This runs at most once per race: directly
  // in fast mode, or when the timer fires in normal mode.
  auto start_fallbacks = [&] {
    auto [child, cancel] = ctx.WithCancel();
    cancels.push_back(cancel);
    for (const auto& iface : choice.fallbacks) spawn(iface, false, child);
  };

  if (fast) {
    // The primaries keep the caller's own context: they may finish after
    // the race and so tell whether the primary path came back.
    for (const auto& iface : choice.primaries) spawn(iface, true, ctx);
    start_fallbacks();
  } else {
    auto [child, cancel] = ctx.WithCancel();
    cancels.push_back(cancel);
    for (const auto& iface : choice.primaries) spawn(iface, true, child);
  }
  asio::steady_timer timer(executor, delay);
  // With no fallbacks, or with them already started, there is nothing to wait for but results, and
  // Next gets no timer.
  bool timer_running = !fast && !choice.fallbacks.empty();
  // Counts fallbacks that have not started yet, so the race cannot give up before they have run.
  // With 1 primary and 2 fallbacks, the primary's error makes 1 of 3 and the loop goes on.
  const size_t total = choice.primaries.size() + choice.fallbacks.size();
  std::vector<Error> errors;
  Result<ConnPtr> out = Error::New("unreachable");
  for (;;) {
    auto next = co_await race->Next(timer_running ? &timer : nullptr);
    // No result means that the delay has run out. The timer is dropped first, so the fallbacks are
    // not started a second time.
    if (!next) {
      timer_running = false;
      start_fallbacks();
      continue;
    }
    if (next->conn) {
      // A fallback win in normal mode opens the fast window. A win in fast mode does not renew it,
      // so normal mode returns once the window has passed.
      if (!fast && !next->primary) network_last_fallback_->store(Ticks(taskmonitor::CurrentClock().Now()));
      out = std::move(next->conn);
      break;
    }
    errors.push_back(next->conn.error());
    if (errors.size() == total) {
      out = Join(std::move(errors));
      break;
    }
    // The first primary to fail ends the delay, even while other primaries are still dialing; the
    // next wait then returns empty and starts the fallbacks.
    if (next->primary && timer_running) timer.expires_after(std::chrono::nanoseconds(0));
  }
  // Marked as returned before the cancels, so whatever the cancelled attempts still deliver is
  // discarded or closed by Race::Push. The winner has already left the queue and is not closed
  // here.
  race->Return();
  for (auto& cancel : cancels) cancel();
  if (!out) co_return out;
  if (connection_manager_) co_return connection_manager_->TrackConn(std::move(*out));
  co_return out;
}

// Opens one socket at a time, primaries first and then fallbacks, and returns the first that
// works. The fallback delay and the recorded fallback time play no part.
network::Task<Result<PacketConnPtr>> DefaultDialer::ListenSerialInterfacePacket(Context ctx, Socksaddr destination,
                                                                                NetworkStrategyOptions strategy) {
  if (!strategy.strategy) co_return co_await ListenPacket(std::move(ctx), std::move(destination));
  if (Error err = CheckNetns()) co_return err;
  auto chosen = Choose(network_manager_.get(), strategy);
  if (!chosen) co_return chosen.error();
  const InterfaceChoice& choice = chosen->first;
  const int default_index = chosen->second;
  // True for a specific IPv4 address, mapped form included. The unspecified address, IPv6 and
  // domain names give false, and the listen call below gets the opposite value.
  const bool v4 = destination.IsIP() && destination.Unmap().Addr().is_v4() &&
                  destination.Unmap().Addr() != asio::ip::address_v4::any();
  auto executor = co_await asio::this_coro::executor;
  std::vector<Error> errors;
  for (const auto* list : {&choice.primaries, &choice.fallbacks}) {
    for (const auto& iface : *list) {
      // Starts from blank settings for each interface, so a bind hook from a failed try does not
      // carry over to the next.
      network::SocketDialSettings settings;
      settings.control = listener_control_;
      settings = BoundTo(std::move(settings), iface, default_index);
      auto conn = network::ListenUdpWith(executor, settings.control.get(), std::nullopt, !v4);
      if (!conn) {
        errors.push_back(Wrap("listen " + Label(iface), conn.error()));
        continue;
      }
      PacketConnPtr packet = std::move(*conn);
      if (connection_manager_) co_return connection_manager_->TrackPacketConn(std::move(packet));
      co_return packet;
    }
  }
  // Reached when every listen has failed; the errors are in the order tried, each with its
  // interface's name and index.
  co_return Join(std::move(errors));
}

}  // namespace quorlane::dialer
