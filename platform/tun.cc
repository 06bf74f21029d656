/*
 * Configures a TUN interface through ioctls and rtnetlink, and takes that setup down again. Open
 * runs Configure, which attaches the queues before setting MTU, addresses, link state and DNS;
 * Start then adds routes, policy rules and filters, and Close undoes both stages. The flags
 * routes_added_ and closed_ carry the progress between these calls, so a step that fails halfway
 * can still be cleaned up. Route lists come from prefix arithmetic on 128-bit integers, which
 * turns "these ranges less those" into plain prefixes. Nothing here takes a lock, so calls that
 * change one device must not overlap.
 */
#include "platform/tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/resolved.h"
#include "platform/rtnetlink.h"

namespace corvane::platform {
namespace {

using quorlane::Error;
using quorlane::Result;

Error Errno(const std::string& what, int errnum) { return Error::New(what + ": " + std::strerror(errnum)); }

int Family(const boost::asio::ip::address& addr) { return addr.is_v4() ? AF_INET : AF_INET6; }

// Adds one address, or replaces it when the interface already has it, so attaching to an existing
// device does not fail here.
Error AddAddress(int index, const TunPrefix& prefix) {
  RtnetlinkRequest req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = req.Header<ifaddrmsg>();
  ifa->ifa_family = Family(prefix.addr);
  ifa->ifa_prefixlen = prefix.bits;
  ifa->ifa_index = index;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  // Local and peer address are the same: the link is given no separate far end.
  req.Addr(IFA_LOCAL, prefix.addr);
  req.Addr(IFA_ADDRESS, prefix.addr);
  // No duplicate address detection: the address is usable at once.
  if (prefix.addr.is_v6()) req.U32(IFA_FLAGS, IFA_F_NODAD);
  return req.Exchange();
}

// Adds or deletes one route, depending on `type`. Only an add carries flags; with NLM_F_REPLACE a
// matching route already in the table is overwritten instead of failing the call.
Error Route(uint16_t type, uint32_t table, int index, const TunPrefix& prefix) {
  RtnetlinkRequest req(type, type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  auto* rtm = req.Header<rtmsg>();
  rtm->rtm_family = Family(prefix.addr);
  rtm->rtm_dst_len = prefix.bits;
  // The header's table field is eight bits wide and cannot hold an id such as 2022, so it stays
  // unspecified and RTA_TABLE carries the full number.
  rtm->rtm_table = RT_TABLE_UNSPEC;
  rtm->rtm_protocol = RTPROT_STATIC;
  // Link scope because the route names no gateway: the interface alone is the next hop.
  rtm->rtm_scope = RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  req.U32(RTA_TABLE, table);
  req.Addr(RTA_DST, prefix.addr);
  req.U32(RTA_OIF, index);
  return req.Exchange();
}

// Adds or deletes the rule that sends lookups to `table`. NLM_F_EXCL makes an add fail when the
// same rule exists, which is why Start deletes before it adds.
Error Rule(uint16_t type, int family, uint32_t table, uint32_t priority) {
  RtnetlinkRequest req(type, type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0);
  auto* frh = req.Header<fib_rule_hdr>();
  frh->family = family;
  frh->action = FR_ACT_TO_TBL;
  // As in Route, the eight-bit field is left open and the attribute below holds the id.
  frh->table = RT_TABLE_UNSPEC;
  req.U32(FRA_TABLE, table);
  req.U32(FRA_PRIORITY, priority);
  return req.Exchange();
}

// An ioctl on the interface through a throw-away socket.
Error InterfaceIoctl(unsigned long request, ifreq& ifr, const char* what) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Errno(what, errno);
  Error err;
  // The error text is built before close, which may overwrite errno.
  if (::ioctl(sock, request, &ifr) < 0) err = Errno(what, errno);
  ::close(sock);
  return err;
}

// The prefix as an integer range [first, last], in 128 bits for both
// families.
using U128 = unsigned __int128;
int Width(const TunPrefix& p) { return p.addr.is_v4() ? 32 : 128; }
U128 ToInt(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_uint();
  U128 v = 0;
  for (auto b : a.to_v6().to_bytes()) v = (v << 8) | b;
  return v;
}
boost::asio::ip::address FromInt(U128 v, bool v4) {
  if (v4) return boost::asio::ip::address_v4(static_cast<uint32_t>(v));
  boost::asio::ip::address_v6::bytes_type bytes;
  for (int i = 15; i >= 0; --i, v >>= 8) bytes[i] = static_cast<uint8_t>(v);
  return boost::asio::ip::address_v6(bytes);
}
// Ones in the host part: width 32 with 24 bits gives 255. IPv6 with 0 bits needs its own case,
// since shifting a 128-bit value by 128 is undefined.
U128 HostMask(int width, int bits) {
  int host = width - bits;
  return host >= 128 ? ~U128{0} : (U128{1} << host) - 1;
}

// `p` less `x`, appended to `out`.
void Subtract(const TunPrefix& p, const TunPrefix& x, std::vector<TunPrefix>& out) {
  const int width = Width(p);
  const bool v4 = p.addr.is_v4();
  U128 p_first = ToInt(p.addr) & ~HostMask(width, p.bits);
  U128 x_first = ToInt(x.addr) & ~HostMask(width, x.bits);
  U128 p_last = p_first | HostMask(width, p.bits);
  U128 x_last = x_first | HostMask(width, x.bits);
  if (x_last < p_first || x_first > p_last) {  // disjoint
    out.push_back({FromInt(p_first, v4), p.bits});
    return;
  }
  // Two prefixes are either disjoint or nested. Past the disjoint test, an `x` that is no longer
  // than `p` must contain it, and nothing is left to append.
  if (x.bits <= p.bits) return;  // covered whole
  // Split `p` in halves down to `x`: the half without `x` stays whole.
  U128 first = p_first;
  for (int bits = p.bits + 1; bits <= x.bits; ++bits) {
    U128 half = U128{1} << (width - bits);
    U128 upper = first + half;
    if (x_first >= upper) {
      out.push_back({FromInt(first, v4), bits});
      first = upper;
    } else {
      out.push_back({FromInt(upper, v4), bits});
    }
  }
}

// Called only for outcomes other than kDone, so the default stands for the remaining failure to
// find the link.
const char* SkipReason(ResolvedOutcome outcome) {
  switch (outcome) {
    case ResolvedOutcome::kNotRunning:
      return "systemd-resolved is not running";
    case ResolvedOutcome::kOtherNamespace:
      return "systemd-resolved runs in another network namespace";
    default:
      return "systemd-resolved does not know the interface";
  }
}

}  // namespace

std::optional<boost::asio::ip::address> NextInPrefix(const TunPrefix& first) {
  const int width = Width(first);
  const U128 mask = ~HostMask(width, first.bits);
  const U128 address = ToInt(first.addr);
  const U128 next = address + 1;
  // Past the prefix, or past the family's last address.
  if ((next & mask) != (address & mask) || next > HostMask(width, 0)) return std::nullopt;
  return FromInt(next, first.addr.is_v4());
}

// Each exclusion is cut from what the earlier ones left, so duplicate or overlapping exclusions do
// no harm: the later one finds nothing to remove. An empty `exclude` returns `from` unchanged,
// host bits included, and the result is empty when everything is excluded.
Result<std::vector<TunPrefix>> ExcludePrefixes(const std::vector<TunPrefix>& from,
                                               const std::vector<TunPrefix>& exclude) {
  std::vector<TunPrefix> current = from;
  for (const auto& x : exclude) {
    std::vector<TunPrefix> next;
    for (const auto& p : current) {
      if (p.addr.is_v4() != x.addr.is_v4()) return Error::New("mixed address families: " + x.addr.to_string());
      Subtract(p, x, next);
    }
    current = std::move(next);
  }
  return current;
}

// Gaps are not filled: tun0 and tun2 give tun3. Starting from -1 makes the answer tun0 when no
// name counts.
std::string NextTunName(const std::vector<std::string>& names) {
  int highest = -1;
  for (const auto& name : names) {
    if (!name.starts_with("tun") || name.size() == 3) continue;
    int16_t n = 0;
    const char* first = name.data() + 3;
    const char* last = name.data() + name.size();
    auto [end, ec] = std::from_chars(first, last, n);
    // Skips names with trailing text (tun7x) and numbers beyond 16 signed bits (tun40000).
    if (ec != std::errc() || end != last) continue;
    highest = std::max<int>(highest, n);
  }
  return "tun" + std::to_string(highest + 1);
}

std::string NextTunName() {
  struct if_nameindex* list = if_nameindex();
  if (!list) return "tun";
  std::vector<std::string> names;
  // The list ends with an entry whose index is 0. Names are copied out before the list is freed.
  for (struct if_nameindex* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
  if_freenameindex(list);
  return NextTunName(names);
}

Result<std::unique_ptr<TunDevice>> TunDevice::Open(const TunOptions& options) {
  std::unique_ptr<TunDevice> device(new TunDevice(options));
  if (Error err = device->Configure()) {
    (void)device->Close();
    return err;
  }
  return device;
}

// Expects a fresh device with no descriptors. It returns at the first error and leaves the cleanup
// to Open, apart from the queue fallback below.
Error TunDevice::Configure() {
  // IFNAMSIZ counts the terminating zero, so a name has at most IFNAMSIZ - 1 bytes and the strncpy
  // calls below never cut one short.
  if (options_.name.empty() || options_.name.size() >= IFNAMSIZ)
    return Error::New("create adapter: invalid interface name " + options_.name);
  auto attach = [this](short flags) -> Error {
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Errno("create adapter: open /dev/net/tun", errno);
    // Stored before the ioctl, so that a descriptor whose attach fails is still closed by the
    // fallback or by Close.
    fds_.push_back(fd);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, options_.name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = flags;
    // The same call attaches to an existing device of that name.
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      int create_errno = errno;
      return quorlane::Join({Errno("create adapter", create_errno),
                             Error::New("open existing adapter: " + std::string(std::strerror(create_errno)))});
    }
    return {};
  };
  const short flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  uint32_t queues = std::max<uint32_t>(options_.queues, 1);
  // The first attach doubles as a probe. With four queues, success leaves one descriptor and the
  // loop below adds three; failure of any kind falls back to one plain queue, whose own attach
  // then reports an error that persists.
  if (queues > 1 && attach(flags | IFF_MULTI_QUEUE)) {
    // An existing device of that name with a single queue.
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    queues = 1;
  }
  while (fds_.size() < queues)
    if (Error err = attach(queues > 1 ? flags | IFF_MULTI_QUEUE : flags)) return err;
  const int fd = fds_.front();
  vnet_len_ = kVnetHeaderLen;
  // Large TCP segments cross the device whole; without the offloads every
  // packet is at most one MTU and carries its full checksum.
  segmentation_offload_ = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  index_ = static_cast<int>(if_nametoindex(options_.name.c_str()));
  if (index_ == 0) return Errno("create adapter: interface index", errno);

  ifreq mtu{};
  std::strncpy(mtu.ifr_name, options_.name.c_str(), IFNAMSIZ - 1);
  mtu.ifr_mtu = static_cast<int>(options_.mtu);
  if (Error err = InterfaceIoctl(SIOCSIFMTU, mtu, "set mtu")) return err;
  for (const auto& prefix : options_.inet4_address)
    if (Error err = AddAddress(index_, prefix)) return quorlane::Wrap("set ipv4 address", err);
  for (const auto& prefix : options_.inet6_address)
    if (Error err = AddAddress(index_, prefix)) return quorlane::Wrap("set ipv6 address", err);

  ifreq up{};
  std::strncpy(up.ifr_name, options_.name.c_str(), IFNAMSIZ - 1);
  if (Error err = InterfaceIoctl(SIOCGIFFLAGS, up, "get interface flags")) return err;
  // The flags were read first so that setting these two keeps the others.
  up.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (Error err = InterfaceIoctl(SIOCSIFFLAGS, up, "bring interface up")) return err;
  return ConfigureDNS();
}

void TunDevice::Notice(bool warning, const std::string& text) const {
  if (options_.notice) options_.notice(warning, text);
}

Error TunDevice::ConfigureDNS() {
  if (options_.inet4_address.empty() && options_.inet6_address.empty()) return {};
  // With automatic routing the adapter's DNS server of a family is the
  // address after its first one; without, it has none.
  std::vector<boost::asio::ip::address> servers;
  if (options_.auto_route)
    for (const auto* addresses : {&options_.inet4_address, &options_.inet6_address})
      if (!addresses->empty())
        if (auto server = NextInPrefix(addresses->front())) servers.push_back(*server);
  // resolved keeps one list for both families: one call sets them.
  const char* what = options_.inet4_address.empty() ? "set ipv6 dns" : "set ipv4 dns";
  // Only an error fails the setup. An outcome other than kDone becomes a notice for each server,
  // and the device comes up without that DNS setting.
  auto outcome = SetLinkDNS(index_, servers);
  if (!outcome) return quorlane::Wrap(what, outcome.error());
  for (const auto& server : servers) {
    if (*outcome == ResolvedOutcome::kDone)
      Notice(false, "DNS server " + server.to_string() + " of " + options_.name + " set through systemd-resolved");
    else
      Notice(false, "DNS server " + server.to_string() + " of " + options_.name + " not set: " + SkipReason(*outcome));
  }
  return {};
}

void TunDevice::FlushDNS() {
  // Without resolved there is no cache of its to flush.
  auto outcome = FlushDNSCaches();
  if (!outcome) Notice(true, "flush DNS caches: " + outcome.error().Text());
}

// Does nothing after Close. On failure it returns without undoing anything: what was added stays
// until Close or the destructor removes it.
Error TunDevice::Start() {
  if (!options_.auto_route || closed_) return {};
  struct Family {
    const std::vector<TunPrefix>& address;
    const std::vector<TunPrefix>& route;
    const std::vector<TunPrefix>& exclude;
    TunPrefix all;
    const char* what;
    int family;
  };
  const Family families[] = {
      {options_.inet4_address, options_.inet4_route_address, options_.inet4_route_exclude_address,
       {boost::asio::ip::address_v4::any(), 0}, "build IPv4 route address", AF_INET},
      {options_.inet6_address, options_.inet6_route_address, options_.inet6_route_exclude_address,
       {boost::asio::ip::address_v6::any(), 0}, "build IPv6 route address", AF_INET6},
  };
  // Set before the first route, so that Close also removes the rules of a start that failed
  // partway.
  routes_added_ = true;
  for (const auto& f : families) {
    if (f.address.empty()) continue;
    // Without a route list the family's whole range is the starting point, so with no exclusions
    // either a single /0 route results.
    auto routes = ExcludePrefixes(f.route.empty() ? std::vector<TunPrefix>{f.all} : f.route, f.exclude);
    if (!routes) return quorlane::Wrap(f.what, routes.error());
    // Routes go in ahead of the rule, so the table is already filled when lookups are first sent
    // to it.
    for (const auto& prefix : *routes)
      if (Error err = Route(RTM_NEWROUTE, options_.table_index, index_, prefix))
        return quorlane::Wrap("add route " + prefix.addr.to_string() + "/" + std::to_string(prefix.bits), err);
    // A rule of ours left by a run that ended without closing (a crash)
    // would make the exclusive add fail for every later start: drop it.
    (void)Rule(RTM_DELRULE, f.family, options_.table_index, options_.rule_index);
    if (Error err = Rule(RTM_NEWRULE, f.family, options_.table_index, options_.rule_index))
      return quorlane::Wrap("add routing rule", err);
  }
  if (options_.strict_route) {
    StrictRouteRules rules{options_.name, options_.own_mark, options_.inet6_address.empty()};
    auto filter = StrictRouteFilter::Install(rules);
    if (!filter) return quorlane::Wrap("install strict route filters", filter.error());
    filter_ = std::move(*filter);
  }
  // Answers cached before the routes changed may name paths that are gone.
  FlushDNS();
  return {};
}

Error TunDevice::RemoveRouting() {
  if (!routes_added_) return {};
  // Cleared first, so removal is tried only once even when it fails.
  routes_added_ = false;
  std::vector<Error> errors;
  // Rules outlive the device; the table's routes go with it.
  if (!options_.inet4_address.empty()) {
    Error err = Rule(RTM_DELRULE, AF_INET, options_.table_index, options_.rule_index);
    // A rule that is already gone, or that a failed start never added, is no error. The comparison
    // needs the error's text to be exactly strerror's, with no prefix in front.
    if (err && err.Text() != std::strerror(ENOENT)) errors.push_back(quorlane::Wrap("remove routing rule", err));
  }
  if (!options_.inet6_address.empty()) {
    Error err = Rule(RTM_DELRULE, AF_INET6, options_.table_index, options_.rule_index);
    if (err && err.Text() != std::strerror(ENOENT)) errors.push_back(quorlane::Wrap("remove routing rule", err));
  }
  return quorlane::Join(std::move(errors));
}

// Failures are collected and do not stop the teardown, so the descriptors are closed in every
// case.
Error TunDevice::Close() {
  if (closed_) return {};
  closed_ = true;
  std::vector<Error> errors;
  // Remembered here because RemoveRouting clears the flag, and the flush at the end depends on it.
  const bool routed = routes_added_;
  if (filter_) errors.push_back(quorlane::Wrap("remove strict route filters", filter_->Close()));
  errors.push_back(RemoveRouting());
  // The device is not persistent: closing its last descriptor deletes it,
  // and with it its addresses and routes.
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  if (routed) FlushDNS();
  return quorlane::Join(std::move(errors));
}

Error TunDevice::SetSteering(int program_fd) {
  if (fds_.empty()) return Error::New("set queue steering: adapter closed");
  // Set through the first descriptor, yet it applies to the device as a whole.
  if (::ioctl(fds_.front(), TUNSETSTEERINGEBPF, &program_fd) < 0) return Errno("set queue steering", errno);
  return {};
}

// Descriptors copied from QueueFds() earlier are stale after this, except the first, so their
// readers must have stopped. The kernel may reuse the numbers for other files.
void TunDevice::KeepOneQueue() {
  // A queue's last descriptor closed detaches it from the device.
  while (fds_.size() > 1) {
    ::close(fds_.back());
    fds_.pop_back();
  }
}

// Covers a device dropped without Close, also after a failed Start; errors are lost here, so call
// Close to see them.
TunDevice::~TunDevice() { (void)Close(); }

}  // namespace corvane::platform
