/*
 * Opens the outbound side of a routed connection by trying its resolved addresses one after
 * another, and supplies the error text and port-based defaults that go with it. With no resolved
 * addresses, both serial functions hand the destination itself to the dialer. DialTarget reads the
 * same address list, so an error names the addresses that were to be tried.
 */
#include "core/route/conn_internal.h"
#include "core/common/quote.h"
#include "core/constant/udp_timeout.h"

namespace quorlane::route {

std::string OutboundSuffix(const network::Dialer& dialer) {
  std::string name = dialer.DialerName();
  return name.empty() ? name : " using " + name;
}

std::string DialTarget(const adapter::InboundContext& metadata) {
  if (metadata.destination_addresses.empty()) return Escape(metadata.destination.String());
  std::string out = "[";
  for (size_t i = 0; i < metadata.destination_addresses.size(); ++i) {
    if (i) out += ",";
    out += network::AddrText(metadata.destination_addresses[i]);
  }
  return out + "]";
}

// Both references are used again after a suspension, so the caller must keep the dialer and the
// metadata alive until the task ends.
network::Task<Result<network::ConnPtr>> DialSerial(Context ctx, network::Dialer& dialer, std::string network,
                                                   const adapter::InboundContext& metadata) {
  if (metadata.destination_addresses.empty()) co_return co_await dialer.DialContext(ctx, network, metadata.destination);
  std::vector<Error> errors;
  for (const auto& addr : metadata.destination_addresses) {
    auto conn = co_await dialer.DialContext(ctx, network, network::Socksaddr(addr, metadata.destination.Port()));
    if (conn.ok()) co_return conn;
    // Failures are reported only if every address fails; a later success drops them.
    errors.push_back(conn.error());
  }
  co_return Join(std::move(errors));
}

network::Task<Result<ListenedPacket>> ListenSerial(Context ctx, network::Dialer& dialer,
                                                   const adapter::InboundContext& metadata) {
  if (metadata.destination_addresses.empty()) {
    auto conn = co_await dialer.ListenPacket(ctx, metadata.destination);
    if (!conn.ok()) co_return conn.error();
    co_return ListenedPacket{std::move(*conn), std::nullopt};
  }
  std::vector<Error> errors;
  for (const auto& addr : metadata.destination_addresses) {
    auto conn = co_await dialer.ListenPacket(ctx, network::Socksaddr(addr, metadata.destination.Port()));
    // The address goes back with the socket so that the caller can translate between it and the
    // destination.
    if (conn.ok()) co_return ListenedPacket{std::move(*conn), addr};
    errors.push_back(conn.error());
  }
  co_return Join(std::move(errors));
}

bool IsServerFirstPort(uint16_t port) {
  switch (port) {
    case 25:
    case 110:
    case 143:
    case 465:
    case 587:
    case 993:
    case 995:
      return true;
    default:
      return false;
  }
}

std::chrono::nanoseconds PacketIdleTimeout(const adapter::InboundContext& metadata) {
  // A negative value counts as unset, just as zero does.
  if (metadata.udp_timeout > std::chrono::nanoseconds::zero()) return metadata.udp_timeout;
  auto timeout = constant::UDPTimeout(metadata.protocol, metadata.destination.Port());
  return timeout ? std::chrono::nanoseconds(*timeout) : std::chrono::nanoseconds::zero();
}

}  // namespace quorlane::route
