#include "platform/ip_helper.h"

#include <ifaddrs.h>
#include <libmnl/libmnl.h>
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

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

// Sends one request and hands every answer message to `on_message`.
Error Exchange(nlmsghdr* request, mnl_cb_t on_message, void* data) {
  Socket nl(mnl_socket_open(NETLINK_ROUTE));
  if (!nl) return Errno("netlink");
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Errno("netlink bind");
  unsigned port = mnl_socket_get_portid(nl.get());
  request->nlmsg_seq = 1;
  if (mnl_socket_sendto(nl.get(), request, request->nlmsg_len) < 0) return Errno("netlink send");
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buffer.data(), buffer.size());
    if (n < 0) return Errno("netlink receive");
    int ret = mnl_cb_run(buffer.data(), n, 1, port, on_message, data);
    if (ret < 0) return Errno("netlink");
    if (ret == MNL_CB_STOP) return {};
  }
}

// Calls `fn` with every attribute of `message` after `offset` bytes of
// family header.
template <typename Fn>
void ForEachAttribute(const nlmsghdr* message, size_t offset, Fn fn) {
  mnl_attr_parse(
      message, static_cast<unsigned>(offset),
      [](const nlattr* attr, void* data) {
        (*static_cast<Fn*>(data))(attr);
        return MNL_CB_OK;
      },
      &fn);
}

int OnRoute(const nlmsghdr* message, void* data) {
  auto* routes = static_cast<std::vector<IPv4Route>*>(data);
  auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  if (rt->rtm_family != AF_INET || rt->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  IPv4Route route;
  route.prefix_length = rt->rtm_dst_len;
  ForEachAttribute(message, sizeof(*rt), [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) == RTA_OIF) route.interface_index = mnl_attr_get_u32(attr);
    if (mnl_attr_get_type(attr) == RTA_PRIORITY) route.metric = mnl_attr_get_u32(attr);
  });
  if (route.interface_index != 0) routes->push_back(route);
  return MNL_CB_OK;
}

struct LinkQuery {
  InterfaceRow row;
  bool found = false;
};

int OnLink(const nlmsghdr* message, void* data) {
  auto* query = static_cast<LinkQuery*>(data);
  auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  InterfaceRow& row = query->row;
  row.index = static_cast<uint32_t>(info->ifi_index);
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

// A request of `type` in `buffer` with its family header, zeroed.
template <typename Family>
Family* Request(char* buffer, uint16_t type, uint16_t flags, nlmsghdr** request) {
  *request = mnl_nlmsg_put_header(buffer);
  (*request)->nlmsg_type = type;
  (*request)->nlmsg_flags = NLM_F_REQUEST | flags;
  return static_cast<Family*>(mnl_nlmsg_put_extra_header(*request, sizeof(Family)));
}

}  // namespace

quorlane::Result<std::vector<IPv4Route>> GetIPv4ForwardTable() {
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* request;
  auto* rt = Request<rtmsg>(buffer, RTM_GETROUTE, NLM_F_DUMP, &request);
  rt->rtm_family = AF_INET;
  std::vector<IPv4Route> routes;
  if (Error err = Exchange(request, OnRoute, &routes)) return err;
  return routes;
}

quorlane::Result<InterfaceRow> GetInterfaceRow(uint32_t index) {
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* request;
  auto* info = Request<ifinfomsg>(buffer, RTM_GETLINK, NLM_F_ACK, &request);
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = static_cast<int>(index);
  LinkQuery query;
  if (Error err = Exchange(request, OnLink, &query)) return err;
  if (!query.found) return Error::New("no interface with index " + std::to_string(index));
  return query.row;
}

quorlane::Result<std::vector<std::string>> GetUnicastAddresses(const std::string& interface_name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Errno("getifaddrs");
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || interface_name != a->ifa_name) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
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
