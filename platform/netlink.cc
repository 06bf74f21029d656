/*
 * Reads links, addresses and routes from the kernel as full dumps and watches for changes to them.
 * The dump callbacks build up a table or list handed to them through an untyped pointer; addresses
 * are attached to links already in the table, so links must be read first. The watcher signals
 * that something changed but passes on no details, leaving its owner to read the state again. Its
 * pending wait keeps it alive, so closing it is what lets it go.
 */
#include "platform/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/rtnetlink.h"

namespace corvane::platform {

namespace asio = boost::asio;
using quorlane::Error;
using quorlane::Result;
using quorlane::network::InterfaceAddress;
using quorlane::network::NetworkInterface;

namespace {

Error NetlinkError(const char* what, int err) { return Error::New(std::string(what) + ": " + std::strerror(err)); }

// A dump of one kind and family; `on_message` sees every message of it.
Error Dump(uint16_t type, int family, mnl_cb_t on_message, void* data) {
  RtnetlinkRequest request(type, NLM_F_DUMP);
  // Each request carries its kind's header, whose first byte is the family.
  auto* gen = type == RTM_GETLINK   ? reinterpret_cast<rtgenmsg*>(request.Header<ifinfomsg>())
              : type == RTM_GETADDR ? reinterpret_cast<rtgenmsg*>(request.Header<ifaddrmsg>())
                                    : reinterpret_cast<rtgenmsg*>(request.Header<rtmsg>());
  gen->rtgen_family = static_cast<unsigned char>(family);
  return request.Exchange(on_message, data);
}

// Keyed by interface index, which is how address messages refer to their link.
struct LinkTable {
  std::map<int, NetworkInterface> links;
};

int OnLink(const nlmsghdr* nlh, void* data) {
  auto* table = static_cast<LinkTable*>(data);
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  NetworkInterface iface;
  iface.index = ifi->ifi_index;
  iface.flags = ifi->ifi_flags;
  iface.arphrd = ifi->ifi_type;
  ForEachAttribute(nlh, sizeof(*ifi), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case IFLA_IFNAME:
        // Validated first, because reading a string without a terminating NUL would run past the
        // attribute.
        if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) iface.name = mnl_attr_get_str(attr);
        break;
      case IFLA_MTU:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) iface.mtu = static_cast<int>(mnl_attr_get_u32(attr));
        break;
      case IFLA_ADDRESS:
        iface.hardware_addr.assign(static_cast<const char*>(mnl_attr_get_payload(attr)),
                                   mnl_attr_get_payload_len(attr));
        break;
    }
  });
  // A link layer of zeros (loopback, tunnels) has no hardware address.
  if (iface.hardware_addr.find_first_not_of('\0') == std::string::npos) iface.hardware_addr.clear();
  table->links[iface.index] = std::move(iface);
  return MNL_CB_OK;
}

int OnAddress(const nlmsghdr* nlh, void* data) {
  auto* table = static_cast<LinkTable*>(data);
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  // An interface that appeared after the link dump has no entry here; its addresses are dropped
  // rather than attached to a link without a name.
  auto it = table->links.find(static_cast<int>(ifa->ifa_index));
  if (it == table->links.end()) return MNL_CB_OK;
  const nlattr* local = nullptr;
  const nlattr* address = nullptr;
  ForEachAttribute(nlh, sizeof(*ifa), [&](const nlattr* attr) {
    const auto type = mnl_attr_get_type(attr);
    if (type == IFA_LOCAL) local = attr;
    if (type == IFA_ADDRESS) address = attr;
  });
  // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
  const nlattr* own = local ? local : address;
  if (!own) return MNL_CB_OK;
  InterfaceAddress entry;
  entry.bits = ifa->ifa_prefixlen;
  // The payload length is checked along with the family, so that the fixed-size copies cannot read
  // past a short attribute.
  if (ifa->ifa_family == AF_INET && mnl_attr_get_payload_len(own) == 4) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), mnl_attr_get_payload(own), 4);
    entry.addr = asio::ip::address_v4(bytes);
  } else if (ifa->ifa_family == AF_INET6 && mnl_attr_get_payload_len(own) == 16) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), mnl_attr_get_payload(own), 16);
    asio::ip::address_v6 v6(bytes);
    // Link-local addresses may repeat on different links, so one such as fe80::1 needs the
    // interface index as its scope to be unambiguous.
    if (v6.is_link_local()) v6.scope_id(ifa->ifa_index);
    entry.addr = v6;
  } else {
    return MNL_CB_OK;
  }
  it->second.addresses.push_back(entry);
  return MNL_CB_OK;
}

int OnRoute(const nlmsghdr* nlh, void* data) {
  auto* routes = static_cast<std::vector<RouteEntry>*>(data);
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  RouteEntry route;
  route.family = rtm->rtm_family;
  route.dst_len = rtm->rtm_dst_len;
  route.table = rtm->rtm_table;
  route.type = rtm->rtm_type;
  ForEachAttribute(nlh, sizeof(*rtm), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_OIF:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) route.oif = static_cast<int>(mnl_attr_get_u32(attr));
        break;
      case RTA_PRIORITY:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) route.priority = mnl_attr_get_u32(attr);
        break;
      // The header's table field has 8 bits; an id such as 1000 only fits in this attribute, which
      // therefore replaces the value taken from the header.
      case RTA_TABLE:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) route.table = mnl_attr_get_u32(attr);
        break;
    }
  });
  // Routes are kept whatever their type or table, and oif keeps its default when the attribute is
  // absent; selecting among them is left to the caller.
  routes->push_back(route);
  return MNL_CB_OK;
}

// A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Asks sysfs first and falls back to the ARPHRD type, because Wi-Fi and mobile interfaces can also
// present themselves as Ethernet. ARPHRD_ETHER with DEVTYPE=wwan gives cellular; with no wireless
// entry and no DEVTYPE known here it gives Ethernet, which then covers bridges and other virtual
// links too.
quorlane::constant::InterfaceType InterfaceKind(const std::string& name, unsigned arphrd,
                                                const std::string& sys_class_net) {
  using quorlane::constant::InterfaceType;
  const std::string dir = sys_class_net + "/" + name;
  if (::access((dir + "/wireless").c_str(), F_OK) == 0 || ::access((dir + "/phy80211").c_str(), F_OK) == 0)
    return InterfaceType::kWifi;
  const std::string uevent = ReadFile(dir + "/uevent");
  for (size_t pos = 0; pos < uevent.size();) {
    size_t end = uevent.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then passes the size and the
    // loop stops.
    if (end == std::string::npos) end = uevent.size();
    std::string_view line(uevent.data() + pos, end - pos);
    if (line == "DEVTYPE=wlan") return InterfaceType::kWifi;
    if (line == "DEVTYPE=wwan") return InterfaceType::kCellular;
    pos = end + 1;
  }
  return arphrd == ARPHRD_ETHER ? InterfaceType::kEthernet : InterfaceType::kOther;
}

Result<std::vector<NetworkInterface>> ReadInterfaces() {
  LinkTable table;
  if (Error err = Dump(RTM_GETLINK, AF_UNSPEC, OnLink, &table)) return Wrap("read links", err);
  if (Error err = Dump(RTM_GETADDR, AF_UNSPEC, OnAddress, &table)) return Wrap("read addresses", err);
  std::vector<NetworkInterface> out;
  out.reserve(table.links.size());
  // The map yields interfaces in ascending index order. The type is worked out before the move,
  // since the name may be gone afterwards.
  for (auto& [index, iface] : table.links) {
    iface.type = InterfaceKind(iface.name, iface.arphrd);
    out.push_back(std::move(iface));
  }
  return out;
}

Result<std::vector<RouteEntry>> ReadRoutes(int family) {
  std::vector<RouteEntry> routes;
  if (Error err = Dump(RTM_GETROUTE, family, OnRoute, &routes)) return Wrap("read routes", err);
  return routes;
}

namespace {

// Owns the netlink socket. It must be held by a shared_ptr before Start is called, because each
// wait captures shared_from_this; for that reason the constructor cannot begin waiting.
class Watcher final : public NetlinkWatcher, public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(asio::any_io_executor executor, mnl_socket* nl, ChangeFunc on_change)
      : nl_(nl), descriptor_(executor), on_change_(std::move(on_change)) {}
  ~Watcher() override {
    // The descriptor gives up the file descriptor without closing it, because mnl_socket_close
    // closes it next; otherwise it would be closed twice.
    descriptor_.release();
    mnl_socket_close(nl_);
  }

  Error Start() {
    boost::system::error_code ec;
    descriptor_.assign(mnl_socket_get_fd(nl_), ec);
    if (ec) return Error::New("netlink watch: " + ec.message());
    Wait();
    return {};
  }

  void Close() override {
    // Only the first call posts the cancellation. The flag takes effect at once, so a handler that
    // has not yet reached its check returns without reporting.
    if (closed_.exchange(true)) return;
    // The wait is cancelled on the socket's executor; the last handler then
    // drops the watcher.
    asio::post(descriptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->descriptor_.cancel(ec);
    });
  }

 private:
  void Wait() {
    descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) { self->OnReadable(ec); });
  }

  void OnReadable(const boost::system::error_code& ec) {
    if (ec || closed_) return;
    bool changed = false;
    // Drains the socket until recv would block, so that a burst of notices ends in one callback.
    // The messages overwrite each other in buf_ unparsed; only their arrival counts.
    for (;;) {
      ssize_t n = ::recv(mnl_socket_get_fd(nl_), buf_, sizeof buf_, MSG_DONTWAIT);
      if (n > 0) {
        changed = true;
        continue;
      }
      // ENOBUFS: notices were lost, so something changed.
      if (n < 0 && errno == ENOBUFS) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (changed && !closed_) on_change_();
    // Checked again because on_change_ may itself have called Close; without a new wait, the
    // finished handler drops its reference.
    if (!closed_) Wait();
  }

  mnl_socket* nl_;
  asio::posix::stream_descriptor descriptor_;
  ChangeFunc on_change_;
  std::atomic<bool> closed_{false};
  char buf_[16384];
};

}  // namespace

Result<std::shared_ptr<NetlinkWatcher>> NetlinkWatcher::Open(asio::any_io_executor executor, ChangeFunc on_change) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (!nl) return NetlinkError("netlink socket", errno);
  const unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, since closing the socket may overwrite errno.
    const int err = errno;
    mnl_socket_close(nl);
    return NetlinkError("netlink bind", err);
  }
  auto watcher = std::make_shared<Watcher>(std::move(executor), nl, std::move(on_change));
  // The watcher owns the socket by now, so a failed start closes it through the destructor when
  // the pointer is dropped.
  if (Error err = watcher->Start()) return err;
  return std::shared_ptr<NetlinkWatcher>(watcher);
}

}  // namespace corvane::platform
