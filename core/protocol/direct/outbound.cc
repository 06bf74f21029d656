/*
 * Dials and listens from this machine through the configured dialer, refusing IP destinations that
 * would loop back into a TUN adapter. Start reads the adapter's prefixes into a shared snapshot,
 * and both dial methods and the ICMP route check it through InTunRange before they do anything
 * else with the network. Streams and packets then go to the dialer under a child context, while
 * ICMP flows get a relay socket with settings from the default dialer. NewOutbound validates the
 * options and builds the dialer first.
 */
#include "core/protocol/direct/outbound.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include "core/adapter/network_manager.h"
#include "core/common/network/io_pool.h"
#include "core/common/service/registry.h"
#include "core/protocol/tun/wire/icmp_relay.h"
#include "core/transport/dialer/default.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/json/codec.h"
#include "core/common/quote.h"

namespace quorlane::direct {
namespace {

// "tcp4" is "tcp", "udp6" is "udp" and so on; other names stay.
std::string NetworkFamily(const std::string& network) {
  // No family name is a prefix of another, so the order of the list does not matter: "ip4" matches
  // just "ip", and "icmp" does not start with "ip".
  for (const char* family : {"tcp", "udp", "icmp", "ip"})
    if (network.starts_with(family)) return family;
  return network;
}

// No dial setting is given: the record encodes to an empty object (the
// UDP-fragment default is no key).
bool HasNoDialSetting(const option::DialerOptions& options) {
  auto encoded = json::Encode(options);
  // A record that fails to encode counts as having settings.
  return encoded.ok() && encoded->is_object() && encoded->empty();
}

// Whether `prefix` holds `addr` (same family, same leading bits).
bool PrefixContains(const option::Prefix& prefix, const boost::asio::ip::address& addr) {
  // Besides being part of the answer, this keeps the conversions below valid: to_v4 and to_v6
  // throw on an address of the other family.
  if (prefix.addr.is_v4() != addr.is_v4()) return false;
  std::array<uint8_t, 16> a{}, b{};
  if (addr.is_v4()) {
    auto x = addr.to_v4().to_bytes(), y = prefix.addr.to_v4().to_bytes();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), b.begin());
  } else {
    a = addr.to_v6().to_bytes();
    b = prefix.addr.to_v6().to_bytes();
  }
  // Compares from the highest bit of the first byte. With bits = 20 the first two bytes must match
  // whole, and the third under the masks 0x80, 0x40, 0x20 and 0x10. With bits = 0 the loop is
  // skipped and the whole family matches. The prefix length must not exceed 32 for IPv4 or 128 for
  // IPv6.
  for (int bit = 0; bit < prefix.bits; ++bit) {
    const uint8_t mask = 0x80 >> (bit % 8);
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

int PrefixLength(const sockaddr* mask) {
  const uint8_t* bytes;
  size_t n;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

// The addresses with their prefixes of the named interfaces; an interface
// that cannot be read is skipped.
std::vector<option::Prefix> InterfaceAddresses(const std::vector<std::string>& names) {
  std::vector<option::Prefix> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may leave the address or netmask null for an interface, so both are checked
    // before they are read below.
    if (!i->ifa_addr || !i->ifa_netmask || std::find(names.begin(), names.end(), i->ifa_name) == names.end())
      continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      // sin_addr is in network byte order, which is also the order address_v4 expects its bytes
      // in, so no swap is needed.
      std::memcpy(bytes.data(), &in->sin_addr, 4);
      out.push_back({boost::asio::ip::address_v4(bytes), PrefixLength(i->ifa_netmask)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
      out.push_back({boost::asio::ip::address_v6(bytes), PrefixLength(i->ifa_netmask)});
    }
  }
  // The addresses were copied out by value, so the result does not depend on the list.
  freeifaddrs(list);
  return out;
}

}  // namespace

// default_dialer_ is looked up through the member dialer_, because the parameter has been moved
// from by then. This relies on dialer_ being declared before default_dialer_ in the class.
Outbound::Outbound(adapter::LoggerPtr logger, std::string tag, network::DialerPtr dialer, bool empty, Context ctx)
    : AdaptedOutbound("direct", std::move(tag), {"tcp", "udp", "icmp"}),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      default_dialer_(dialer::FindDefaultDialer(dialer_.get())),
      empty_(empty),
      ctx_(std::move(ctx)) {
  DeclareDirectRoute(this);
}

Error Outbound::Start(adapter::StartStage stage) {
  // Reading again at the second stage picks up interfaces or addresses that were not there at the
  // first.
  if (stage == adapter::StartStage::kPostStart || stage == adapter::StartStage::kFinishStart) FetchMyAddresses();
  return {};
}

void Outbound::FetchMyAddresses() {
  auto network_manager = service::FromContext<adapter::NetworkManager>(ctx_);
  auto monitor = network_manager ? network_manager->InterfaceMonitor() : nullptr;
  // Without a monitor or interface names the previous snapshot stays; before the first store it is
  // null and InTunRange answers false.
  if (!monitor) return;
  auto names = monitor->MyInterfaces();
  if (names.empty()) return;
  // A complete new vector replaces the old one in a single step. A dial that already loaded the
  // old vector keeps it alive through its own reference.
  my_addresses_.store(std::make_shared<const std::vector<option::Prefix>>(InterfaceAddresses(names)));
}

Result<adapter::DirectRouteDestinationPtr> Outbound::NewDirectRouteConnection(
    const adapter::InboundContext& metadata, std::shared_ptr<adapter::DirectRouteContext> route_context,
    std::chrono::nanoseconds timeout) {
  if (!metadata.destination.IsIP()) return Error::New("direct route needs an IP destination");
  // The TUN range is refused here too: an echo into the adapter's own
  // prefix would come straight back into it.
  if (InTunRange(metadata.destination)) return Error::New("loopback connection to TUN range");
  logger_->Info("outbound packet connection to ", metadata.destination.AddrString());
  // An IPv4-mapped IPv6 address becomes plain IPv4, so the relay is opened for the family actually
  // meant.
  const auto destination = metadata.destination.Unmap().Addr();
  // Without a default dialer underneath (a stand-in dialer) the socket
  // gets no settings.
  network::SocketDialSettings settings;
  if (default_dialer_) settings = default_dialer_->DialerForICMPDestination(destination);
  auto relay = tun::IcmpRelay::Open(network::IoPoolFromContext(ctx_).Next(), destination, settings,
                                    std::move(route_context), timeout);
  if (!relay) return relay.error();
  return adapter::DirectRouteDestinationPtr(std::move(*relay));
}

bool Outbound::InTunRange(const network::Socksaddr& destination) const {
  // A domain name has no address to compare with the prefixes.
  if (!destination.IsIP()) return false;
  auto prefixes = my_addresses_.load();
  if (!prefixes) return false;
  // Unmapped first, since PrefixContains rejects a differing family and would miss an IPv4 prefix
  // for a mapped address.
  const auto addr = destination.Unmap().Addr();
  // With an adapter at host 1 of a /30, hosts 0, 2 and 3 are in range and host 1 itself is not.
  for (const auto& prefix : *prefixes)
    if (PrefixContains(prefix, addr) && addr != prefix.addr) return true;
  return false;
}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  if (InTunRange(destination)) co_return Error::New("loopback connection to TUN range");
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  // Reduced before the log choice and the dial, so "tcp4" is logged as a connection and reaches
  // the dialer as "tcp".
  network = NetworkFamily(network);
  if (network == "tcp")
    logger_->InfoContext(child, "outbound connection to ", Escape(destination.String()));
  else if (network == "udp")
    logger_->InfoContext(child, "outbound packet connection to ", Escape(destination.String()));
  co_return co_await dialer_->DialContext(std::move(child), std::move(network), std::move(destination));
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  if (InTunRange(destination)) co_return Error::New("loopback connection to TUN range");
  // Built before destination is moved into the dialer, as it records the destination along with
  // this outbound's tag.
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  logger_->InfoContext(child, "outbound packet connection");
  co_return co_await dialer_->ListenPacket(std::move(child), std::move(destination));
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::DirectOutboundOptions options) {
  // Datagrams above the path MTU are fragmented rather than refused.
  options.udp_fragment_default = true;
  if (!options.detour.empty()) return Error::New("`detour` is not supported in direct context");
  // Destinations may be names, so a named resolver is checked here.
  auto dialer = dialer::NewWithOptions(ctx, options, true);
  if (!dialer) return dialer.error();
  const bool empty = HasNoDialSetting(options);
  // Checked after the dialer is built, so when both are wrong the dialer's error is the one
  // returned.
  if (options.proxy_protocol != 0) return Error::New("Proxy Protocol is deprecated and removed in quorlane 1.6.0");
  return std::shared_ptr<adapter::Outbound>(std::make_shared<Outbound>(std::move(logger), tag, *dialer, empty, ctx));
}

}  // namespace quorlane::direct
