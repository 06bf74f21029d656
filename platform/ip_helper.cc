/*
 * Answers questions about routes, interfaces and addresses by asking the system anew on each call;
 * nothing is cached. Routes and interface rows come from a netlink exchange whose callback fills
 * an object passed through an untyped pointer, so the callback and the type of that object must be
 * changed together. Addresses come from getifaddrs and are selected by interface name, which the
 * row for a route's interface index supplies.
 */
#include "platform/ip_helper.h"
// Before the kernel's headers: it brings the C library's net/if.h.
#include "platform/rtnetlink.h"

#include <ifaddrs.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace corvane::platform {
namespace {

using quorlane::Error;

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

int OnRoute(const nlmsghdr* message, void* data) {
  auto* routes = static_cast<std::vector<IPv4Route>*>(data);
  auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  // Other types, such as local, broadcast or blackhole routes, are skipped and the dump continues.
  if (rt->rtm_family != AF_INET || rt->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  IPv4Route route;
  route.prefix_length = rt->rtm_dst_len;
  ForEachAttribute(message, sizeof(*rt), [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) == RTA_OIF) route.interface_index = mnl_attr_get_u32(attr);
    if (mnl_attr_get_type(attr) == RTA_PRIORITY) route.metric = mnl_attr_get_u32(attr);
  });
  // A route without an outgoing interface attribute, such as a multipath one that lists its next
  // hops separately, keeps index 0 and is left out.
  if (route.interface_index != 0) routes->push_back(route);
  return MNL_CB_OK;
}

// The flag tells a row filled from a kernel message apart from one that still holds its defaults.
struct LinkQuery {
  InterfaceRow row;
  bool found = false;
};

int OnLink(const nlmsghdr* message, void* data) {
  auto* query = static_cast<LinkQuery*>(data);
  auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  InterfaceRow& row = query->row;
  row.index = static_cast<uint32_t>(info->ifi_index);
  // ARPHRD_NONE marks a link without link-layer addresses, as TUN devices are; whatever is neither
  // that nor loopback is reported as Ethernet.
  row.type = info->ifi_type == ARPHRD_LOOPBACK ? kIfTypeSoftwareLoopback
             : info->ifi_type == ARPHRD_NONE   ? kIfTypePropVirtual
                                               : kIfTypeEthernet;
  uint8_t oper = IF_OPER_UNKNOWN;
  ForEachAttribute(message, sizeof(*info), [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) == IFLA_IFNAME) row.name = mnl_attr_get_str(attr);
    if (mnl_attr_get_type(attr) == IFLA_OPERSTATE) oper = mnl_attr_get_u8(attr);
  });
  // Virtual links that track no carrier report an unknown state while up.
  row.oper_up = (info->ifi_flags & IFF_UP) && (oper == IF_OPER_UP || oper == IF_OPER_UNKNOWN);
  row.connected = (info->ifi_flags & IFF_RUNNING) != 0;
  query->found = true;
  return MNL_CB_OK;
}

}  // namespace

quorlane::Result<std::vector<IPv4Route>> GetIPv4ForwardTable() {
  RtnetlinkRequest request(RTM_GETROUTE, NLM_F_DUMP);
  request.Header<rtmsg>()->rtm_family = AF_INET;
  std::vector<IPv4Route> routes;
  if (Error err = request.Exchange(OnRoute, &routes)) return quorlane::Wrap("netlink", err);
  return routes;
}

quorlane::Result<InterfaceRow> GetInterfaceRow(uint32_t index) {
  RtnetlinkRequest request(RTM_GETLINK, 0);
  auto* info = request.Header<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = static_cast<int>(index);
  LinkQuery query;
  if (Error err = request.Exchange(OnLink, &query)) return quorlane::Wrap("netlink", err);
  if (!query.found) return Error::New("no interface with index " + std::to_string(index));
  return query.row;
}

quorlane::Result<std::vector<std::string>> GetUnicastAddresses(const std::string& interface_name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Errno("getifaddrs");
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Entries without an address can occur in this list and must be skipped before sa_family is
    // read.
    if (!a->ifa_addr || interface_name != a->ifa_name) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The string holds raw bytes in network order, not text; the explicit length keeps zero
      // bytes, as in 10.0.0.1.
      out.emplace_back(reinterpret_cast<const char*>(&in->sin_addr), 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      out.emplace_back(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace corvane::platform
