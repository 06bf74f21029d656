/*
 * Builds socket hooks as closures and runs a chain of them on a descriptor. A factory captures its
 * setting once; the closure, called later for a socket, sets at most one option and returns an
 * empty Error or the failure. ControlChain::Run passes the same three arguments to each hook in
 * turn, so a hook can count on those appended before it having succeeded.
 */
#include "core/common/network/control.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/common/network/interface.h"
#include "core/common/network/socksaddr.h"
#include "core/common/network/sockopt.h"

namespace quorlane::network {
namespace {

// Loopback and multicast destinations (interface-local multicast included)
// leave the socket unbound: they never go through the chosen interface.
bool SkipsInterfaceBinding(std::string_view address) {
  auto addr = Socksaddr::Parse(address);
  if (!addr || !addr->IsIP()) return false;
  const auto ip = addr->Unmap().Addr();
  return ip.is_loopback() || ip.is_multicast();
}

Error BindIndex(int fd, int index) {
  if (int err = SetIntOption(fd, SOL_SOCKET, SO_BINDTOIFINDEX, index)) return SysError("SETSOCKOPT SO_BINDTOIFINDEX", err);
  return {};
}

}  // namespace

Error ControlChain::Run(std::string_view network, std::string_view address, int fd) const {
  for (const auto& func : funcs_)
    if (Error err = func(network, address, fd)) return err;
  return {};
}

ControlFunc BindToInterface(std::shared_ptr<InterfaceFinder> finder, std::string name) {
  return [finder = std::move(finder), name = std::move(name)](std::string_view, std::string_view address,
                                                              int fd) -> Error {
    if (SkipsInterfaceBinding(address)) return {};
    auto found = finder->ByName(name);
    // An unknown name fails the hook instead of leaving the socket to the system's routing.
    if (!found) return found.error();
    return BindIndex(fd, found->index);
  };
}

ControlFunc BindToInterfaceIndex(int index) {
  return [index](std::string_view, std::string_view address, int fd) -> Error {
    if (SkipsInterfaceBinding(address)) return {};
    return BindIndex(fd, index);
  };
}

ControlFunc ReuseAddr() {
  return [](std::string_view, std::string_view, int fd) -> Error {
    if (int err = SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return SysError("SETSOCKOPT SO_REUSEADDR", err);
    return {};
  };
}

ControlFunc DisableUDPFragment() {
  return [](std::string_view network, std::string_view, int fd) -> Error {
    // Other network names, the TCP ones included, succeed with nothing set. ENOPROTOOPT, the
    // kernel's answer for an option it does not know, is tolerated too.
    if (network == "udp4") {
      int err = SetIntOption(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
      if (err && err != ENOPROTOOPT) return SysError("SETSOCKOPT IP_MTU_DISCOVER IP_PMTUDISC_DO", err);
    } else if (network == "udp6") {
      int err = SetIntOption(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IP_PMTUDISC_DO);
      if (err && err != ENOPROTOOPT) return SysError("SETSOCKOPT IPV6_MTU_DISCOVER IP_PMTUDISC_DO", err);
    }
    return {};
  };
}

ControlFunc RoutingMark(uint32_t mark) {
  return [mark](std::string_view, std::string_view, int fd) -> Error {
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return SysError("SETSOCKOPT SO_MARK", errno);
    return {};
  };
}

}  // namespace quorlane::network
