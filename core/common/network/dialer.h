// Dialer: the operation set that opens outbound connections; offered by
// every outbound and by the dialers that wrap one another.
#pragma once

#include <memory>
#include <string>

#include "core/common/context.h"
#include "core/common/network/conn.h"

namespace quorlane::network {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a stream ("tcp...") or a connected datagram socket ("udp...").
  virtual Task<Result<ConnPtr>> DialContext(Context ctx, std::string network, Socksaddr destination) = 0;
  // Opens a packet connection for datagrams towards `destination`.
  virtual Task<Result<PacketConnPtr>> ListenPacket(Context ctx, Socksaddr destination) = 0;
  // The wrapped dialer of a wrapping dialer, or null.
  virtual Dialer* Upstream() const { return nullptr; }
  // How a failed dial names the dialer it went through; empty for one
  // without a name of its own.
  virtual std::string DialerName() const { return {}; }
};
using DialerPtr = std::shared_ptr<Dialer>;

// Network names: a name that begins with "tcp" is TCP, "udp" UDP, whatever
// follows.
inline bool IsTCPNetwork(std::string_view network) { return network.substr(0, 3) == "tcp"; }
inline bool IsUDPNetwork(std::string_view network) { return network.substr(0, 3) == "udp"; }

}  // namespace quorlane::network
