// Socket hooks: functions run on every new socket after it is created and
// before it connects or binds, and the standard hooks the dialers and
// listeners set options with.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace quorlane::network {

class InterfaceFinder;

// Called with the socket's family-specific network name ("tcp4", "tcp6",
// "udp4", "udp6"), the address text (the remote address of a connecting
// socket, the local address of a listening one) and the descriptor.
using ControlFunc = std::function<Error(std::string_view network, std::string_view address, int fd)>;

// Hooks run in order; the first error stops the chain.
class ControlChain {
 public:
  void Append(ControlFunc func) {
    if (func) funcs_.push_back(std::move(func));
  }
  Error Run(std::string_view network, std::string_view address, int fd) const;
  bool Empty() const { return funcs_.empty(); }

 private:
  std::vector<ControlFunc> funcs_;
};

// Binds the socket to the interface `name` (its index looked up through
// `finder` for every socket) unless the destination is a loopback or
// multicast address.
ControlFunc BindToInterface(std::shared_ptr<InterfaceFinder> finder, std::string name);
// The same for an interface already known by index.
ControlFunc BindToInterfaceIndex(int index);
// SO_REUSEADDR.
ControlFunc ReuseAddr();
// Path MTU discovery with no fragmentation, on UDP sockets only.
ControlFunc DisableUDPFragment();
// SO_MARK, the mark that policy routing matches.
ControlFunc RoutingMark(uint32_t mark);

}  // namespace quorlane::network
