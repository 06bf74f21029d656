// The default dialer: opens the sockets that leave this machine directly,
// with the socket options of the dial fields and the network manager's
// defaults. It never resolves names.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/adapter/connections.h"
#include "core/adapter/network_manager.h"
#include "core/common/context.h"
#include "core/common/network/dialer.h"
#include "core/common/network/socket_dial.h"
#include "core/common/result.h"
#include "core/option/dialer.h"
#include "core/transport/dialer/parallel.h"

namespace quorlane::dialer {

class DefaultDialer final : public network::Dialer, public ParallelInterfaceDialer {
 public:
  // Streams and connected datagram sockets ("udp..." names) to IP
  // destinations; a domain fails with "domain not resolved".
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  // An unconnected UDP socket suited to the destination's family.
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;

  // Dials over the interfaces the strategy chooses, binding each socket to
  // its interface; without a strategy the plain dial.
  network::Task<Result<network::ConnPtr>> DialParallelInterface(Context ctx, std::string network,
                                                                 network::Socksaddr destination,
                                                                 NetworkStrategyOptions strategy) override;
  network::Task<Result<network::PacketConnPtr>> ListenSerialInterfacePacket(Context ctx,
                                                                             network::Socksaddr destination,
                                                                             NetworkStrategyOptions strategy) override;

  // How long after a race won by a fallback interface the next races start
  // primaries and fallbacks together.
  static constexpr auto kFastFallbackWindow = std::chrono::seconds(15);

  // The stream settings a socket to `destination` gets (IPv4's for an
  // unset address); ICMP sockets take their hooks from it.
  network::SocketDialSettings DialerForICMPDestination(
      const std::optional<network::Socksaddr::Address>& destination) const;
  // The hooks of unconnected UDP sockets.
  std::shared_ptr<const network::ControlChain> WireGuardControl() const { return listener_control_; }

 private:
  friend Result<std::shared_ptr<DefaultDialer>> NewDefault(const Context& ctx, const option::DialerOptions& options);
  // Fails every dial when a network namespace is asked for.
  Error CheckNetns() const;

  network::SocketDialSettings dialer4_;
  network::SocketDialSettings dialer6_;
  network::SocketDialSettings udp_dialer4_;
  network::SocketDialSettings udp_dialer6_;
  std::shared_ptr<const network::ControlChain> listener_control_;
  std::optional<network::Socksaddr::Address> udp_addr4_;
  std::optional<network::Socksaddr::Address> udp_addr6_;
  std::string netns_;
  std::shared_ptr<adapter::ConnectionManager> connection_manager_;
  std::shared_ptr<adapter::NetworkManager> network_manager_;
  // When a fallback interface last won an interface race (the task
  // monitor's clock, so tests can move it); zero for never.
  // Shared with late attempts that may outlive the dialer.
  std::shared_ptr<std::atomic<int64_t>> network_last_fallback_ = std::make_shared<std::atomic<int64_t>>(0);
};

// Refuses dial fields that conflict; the hooks and settings are fixed here.
Result<std::shared_ptr<DefaultDialer>> NewDefault(const Context& ctx, const option::DialerOptions& options);

// The default dialer under `dialer`'s wrappers (itself included), or null.
const DefaultDialer* FindDefaultDialer(const network::Dialer* dialer);

}  // namespace quorlane::dialer
