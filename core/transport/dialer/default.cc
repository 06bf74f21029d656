/*
 * Turns dial options into socket settings once, then opens TCP and UDP sockets from them.
 * NewDefault collects socket hooks in two chains, one for dialed sockets and one for unconnected
 * UDP sockets, and fills separate settings for IPv4 and IPv6. DialContext and ListenPacket pick a
 * family by destination, open the socket and pass it to the connection manager if the context has
 * one. The network manager is optional too; without it none of its defaults apply.
 */
#include "core/transport/dialer/default.h"

#include <boost/asio/this_coro.hpp>

#include "core/common/service/registry.h"
#include "core/transport/dialer/slow_open.h"

namespace quorlane::dialer {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kDefaultConnectTimeout = 5s;
constexpr auto kDefaultKeepAliveIdle = 300s;
constexpr auto kDefaultKeepAliveInterval = 75s;

}  // namespace

Result<std::shared_ptr<DefaultDialer>> NewDefault(const Context& ctx, const option::DialerOptions& options) {
  auto dialer = std::make_shared<DefaultDialer>();
  dialer->connection_manager_ = service::FromContext<adapter::ConnectionManager>(ctx);
  dialer->network_manager_ = service::FromContext<adapter::NetworkManager>(ctx);
  const auto& network_manager = dialer->network_manager_;

  // The interface hooks below need a finder even when there is no network manager or it offers
  // none, so the system one stands in.
  std::shared_ptr<network::InterfaceFinder> finder;
  if (network_manager) finder = network_manager->InterfaceFinder();
  if (!finder) finder = std::make_shared<network::SystemInterfaceFinder>();

  // The dialer chain is shared by the four dial settings, the listener chain
  // serves unconnected UDP sockets.
  auto control = std::make_shared<network::ControlChain>();
  auto listener = std::make_shared<network::ControlChain>();
  // Skips empty hooks, so a getter that has nothing to add can be passed in directly. The hook is
  // copied into the first chain and moved into the second.
  auto both = [&](network::ControlFunc func) {
    if (!func) return;
    control->Append(func);
    listener->Append(std::move(func));
  };

  if (!options.bind_interface.empty()) both(network::BindToInterface(finder, options.bind_interface));
  if (options.routing_mark.value != 0) both(network::RoutingMark(options.routing_mark.value));

  // Looks at the dialer's own options only; a bind_interface from the network manager's defaults
  // does not count and cannot cause the conflict below.
  const bool explicit_binding =
      !options.bind_interface.empty() || options.inet4_bind_address || options.inet6_bind_address;
  if ((explicit_binding || options.tcp_fast_open) &&
      (options.network_strategy || (!options.network_type.empty() && options.fallback_network_type.empty() &&
                                    options.fallback_delay.value.count() == 0)))
    return Error::New(
        "`network_strategy` is conflict with `bind_interface`, `inet4_bind_address`, `inet6_bind_address` and "
        "`tcp_fast_open`");

  if (network_manager) {
    const adapter::NetworkOptions defaults = network_manager->DefaultOptions();
    // One bind address is enough to turn off both the default interface and auto detection, for
    // the two families alike. Otherwise a default interface wins over auto detection.
    if (!explicit_binding) {
      if (!defaults.bind_interface.empty())
        both(network::BindToInterface(finder, defaults.bind_interface));
      else if (network_manager->AutoDetectInterface())
        both(network_manager->AutoDetectInterfaceFunc());
    }
    // Linux has routing marks, so the route section's default one applies
    // to every dialer that sets none of its own.
    if (options.routing_mark.value == 0 && defaults.routing_mark != 0) both(network::RoutingMark(defaults.routing_mark));
    both(network_manager->AutoRedirectOutputMarkFunc());
  }

  // Goes to unconnected UDP sockets alone; dialed sockets do not get it.
  if (options.reuse_addr) listener->Append(network::ReuseAddr());

  network::SocketDialSettings common;
  // Zero or negative durations count as unset: a tcp_keep_alive of 60s with no interval gives idle
  // 60s and interval 75s.
  common.connect_timeout =
      options.connect_timeout.value.count() > 0 ? options.connect_timeout.value : kDefaultConnectTimeout;
  if (options.disable_tcp_keep_alive) {
    common.keep_alive.enabled = false;
  } else {
    common.keep_alive.idle =
        options.tcp_keep_alive.value.count() > 0 ? options.tcp_keep_alive.value : kDefaultKeepAliveIdle;
    common.keep_alive.interval = options.tcp_keep_alive_interval.value.count() > 0
                                     ? options.tcp_keep_alive_interval.value
                                     : kDefaultKeepAliveInterval;
  }

  // An explicit udp_fragment wins, even when it is false; udp_fragment_default only fills in for
  // an unset one.
  const bool fragment = options.udp_fragment.value_or(options.udp_fragment_default);
  if (!fragment) both(network::DisableUDPFragment());

  common.control = control;
  // Copies the common part before any address is set, so a bind address added below stays within
  // its family. The four copies still point to the same hook chain.
  dialer->dialer4_ = dialer->dialer6_ = dialer->udp_dialer4_ = dialer->udp_dialer6_ = common;
  if (options.inet4_bind_address) {
    dialer->dialer4_.local = dialer->udp_dialer4_.local = dialer->udp_addr4_ = options.inet4_bind_address->addr;
    dialer->dialer4_.bind_address_no_port = options.bind_address_no_port;
  }
  if (options.inet6_bind_address) {
    dialer->dialer6_.local = dialer->udp_dialer6_.local = dialer->udp_addr6_ = options.inet6_bind_address->addr;
    dialer->dialer6_.bind_address_no_port = options.bind_address_no_port;
  }
  dialer->dialer4_.multipath = options.tcp_multi_path;
  dialer->dialer4_.fast_open = dialer->dialer6_.fast_open = options.tcp_fast_open;
  dialer->listener_control_ = listener;
  dialer->netns_ = options.netns;
  return dialer;
}

Error DefaultDialer::CheckNetns() const {
  if (netns_.empty()) return {};
  return Wrap("get current netns", Error::New("not implemented"));
}

network::Task<Result<network::ConnPtr>> DefaultDialer::DialContext(Context ctx, std::string network,
                                                                   network::Socksaddr destination) {
  if (!destination.IsValid()) co_return Error::New("invalid address");
  if (destination.IsFqdn()) co_return Error::New("domain not resolved");
  if (Error err = CheckNetns()) co_return err;
  // IPv4-mapped IPv6 destinations take the IPv6 settings.
  const bool v6 = destination.Addr().is_v6();
  network::ConnPtr conn;
  if (network::IsUDPNetwork(network)) {
    auto udp = network::DialUdpWith(co_await asio::this_coro::executor, v6 ? udp_dialer6_ : udp_dialer4_, destination);
    if (!udp) co_return udp.error();
    conn = std::move(*udp);
  } else {
    const network::SocketDialSettings& settings = v6 ? dialer6_ : dialer4_;
    // With fast open the dial succeeds without connecting, so an unreachable destination does not
    // show up as an error here.
    if (settings.fast_open) {
      // Nothing is sent until the first write.
      conn = std::make_shared<SlowOpenConn>(co_await asio::this_coro::executor, settings, destination);
    } else {
      auto tcp = co_await network::DialTcpWith(std::move(ctx), settings, destination);
      if (!tcp) co_return tcp.error();
      conn = std::move(*tcp);
    }
  }
  if (connection_manager_) co_return connection_manager_->TrackConn(std::move(conn));
  co_return conn;
}

network::Task<Result<network::PacketConnPtr>> DefaultDialer::ListenPacket(Context, network::Socksaddr destination) {
  if (Error err = CheckNetns()) co_return err;
  auto executor = co_await asio::this_coro::executor;
  // A starting value that the branches below replace. An IPv6 destination takes the IPv6 bind
  // address; the IPv4 wildcard and a domain both end in the last branch, with the IPv4 bind
  // address.
  Result<std::shared_ptr<network::UdpPacketConn>> conn = Error::New("unreachable");
  if (destination.IsIP() && destination.Addr().is_v6())
    conn = network::ListenUdpWith(executor, listener_control_.get(), udp_addr6_, true);
  else if (destination.IsIP() && destination.Addr() != asio::ip::address_v4::any())
    conn = network::ListenUdpWith(executor, listener_control_.get(), udp_addr4_, false);
  else
    conn = network::ListenUdpWith(executor, listener_control_.get(), udp_addr4_, true);
  if (!conn) co_return conn.error();
  network::PacketConnPtr packet = std::move(*conn);
  if (connection_manager_) co_return connection_manager_->TrackPacketConn(std::move(packet));
  co_return packet;
}

network::SocketDialSettings DefaultDialer::DialerForICMPDestination(
    const std::optional<network::Socksaddr::Address>& destination) const {
  if (!destination || destination->is_v4()) return dialer4_;
  return dialer6_;
}

const DefaultDialer* FindDefaultDialer(const network::Dialer* dialer) {
  // Begins with the given dialer itself. Stepping through a detour resolves it, and a lookup that
  // fails there is kept, so this must not run before the outbounds are registered.
  for (; dialer; dialer = dialer->Upstream())
    if (auto* found = dynamic_cast<const DefaultDialer*>(dialer)) return found;
  return nullptr;
}

}  // namespace quorlane::dialer
