// rtnetlink through libmnl: the machine's links, addresses and routes, and
// a watcher that reports their changes on an I/O executor without polling.
// This is what the network manager reads in place of the IP Helper.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/network/interface.h"
#include "core/common/result.h"
#include "core/constant/network.h"

namespace corvane::platform {

// Every interface of the network namespace with its addresses and kind.
quorlane::Result<std::vector<quorlane::network::NetworkInterface>> ReadInterfaces();

struct RouteEntry {
  int family = 0;  // AF_INET or AF_INET6
  int dst_len = 0;
  int oif = 0;  // 0: none (a multipath or unreachable route)
  uint32_t priority = 0;
  uint32_t table = 0;
  uint8_t type = 0;  // RTN_*
};
// The routes of one family, every table.
quorlane::Result<std::vector<RouteEntry>> ReadRoutes(int family);

// The kind of interface `name` as the system describes it: wireless when
// it has a wireless directory or DEVTYPE "wlan", cellular for DEVTYPE
// "wwan", ethernet for an Ethernet link layer, anything else other.
// `sys_class_net` is the sysfs directory of the namespace's interfaces.
quorlane::constant::InterfaceType InterfaceKind(const std::string& name, unsigned arphrd,
                                                const std::string& sys_class_net = "/sys/class/net");

// Joins the link, address and route groups and calls `on_change` after
// every batch of notices that arrives (an overrun counts as a change).
// The socket is read on `executor`; Close stops it and waits for nothing.
class NetlinkWatcher {
 public:
  using ChangeFunc = std::function<void()>;
  static quorlane::Result<std::shared_ptr<NetlinkWatcher>> Open(boost::asio::any_io_executor executor,
                                                                ChangeFunc on_change);
  virtual ~NetlinkWatcher() = default;
  virtual void Close() = 0;
};

}  // namespace corvane::platform
