// The TUN adapter: a /dev/net/tun device (IFF_TUN, IFF_NO_PI) whose packets
// are read and written on one descriptor per queue, with its addresses and MTU, and
// with automatic routing the routes that send the machine's traffic into
// it. Those routes live in a routing table of our own that one rule points
// at, so the machine's own tables stay untouched; Close removes rule, routes
// and device, also after a failed start.
//
// Sockets bound to another interface (SO_BINDTODEVICE) never match the
// table's routes, so the lookup falls through to the main table: that is how
// the core's own connections stay out of the device. With strict routing the
// device also installs the filters of nftables.h, which let the core's own
// sockets through by their mark.
//
// The adapter's DNS servers and the resolver's cache flushes go through
// systemd-resolved (resolved.h) where it runs.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.h"
#include "platform/nftables.h"

namespace corvane::platform {

struct TunPrefix {
  boost::asio::ip::address addr;
  int bits = 0;
  bool operator==(const TunPrefix&) const = default;
};

struct TunOptions {
  std::string name;  // must not be empty
  uint32_t mtu = 65535;
  // Queues, each a descriptor of its own that one thread reads; with more
  // than one the device is IFF_MULTI_QUEUE and the kernel spreads what it
  // sends into the device over them (SetSteering chooses how). An existing
  // single-queue device of that name is opened with one.
  uint32_t queues = 1;
  std::vector<TunPrefix> inet4_address;
  std::vector<TunPrefix> inet6_address;
  bool auto_route = false;
  uint32_t table_index = 2022;
  uint32_t rule_index = 9000;
  // Per family: what goes into the device (none: everything) and what is
  // left out of it.
  std::vector<TunPrefix> inet4_route_address;
  std::vector<TunPrefix> inet6_route_address;
  std::vector<TunPrefix> inet4_route_exclude_address;
  std::vector<TunPrefix> inet6_route_exclude_address;
  // TCP to these goes back to the machine itself (the stack's business).
  std::vector<boost::asio::ip::address> inet4_loopback_address;
  std::vector<boost::asio::ip::address> inet6_loopback_address;
  // With automatic routing: the filters, and the mark they let through.
  bool strict_route = false;
  uint32_t own_mark = 0;
  // Told what the device skipped or could not do without failing: DNS
  // settings without systemd-resolved, a failed cache flush.
  std::function<void(bool warning, const std::string& text)> notice;
};

// The offload header in front of each packet on the descriptor (struct
// virtio_net_hdr, whose kernel header does not compile as C++): its first
// byte holds the flags.
inline constexpr size_t kVnetHeaderLen = 10;
inline constexpr uint8_t kVnetNeedsChecksum = 1;

class TunDevice {
 public:
  // Creates the device (or opens the existing one of that name), sets MTU
  // and addresses and brings it up; on failure nothing is left behind.
  static quorlane::Result<std::unique_ptr<TunDevice>> Open(const TunOptions& options);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // With automatic routing: the routes, the rule and, with strict routing,
  // the filters. Without: nothing.
  quorlane::Error Start();
  // Removes filters, rule and routes and deletes the device; runs once.
  quorlane::Error Close();

  // Non-blocking; owned by the device, valid until Close. Fd() is the
  // first queue's.
  int Fd() const { return fds_.empty() ? -1 : fds_.front(); }
  const std::vector<int>& QueueFds() const { return fds_; }
  // Hands the choice of queue for each packet to a BPF socket filter
  // program (its return value modulo the queue count); the device keeps
  // its own reference.
  quorlane::Error SetSteering(int program_fd);
  // Closes every queue but the first, which then gets all packets.
  void KeepOneQueue();
  // Each packet read or written on Fd() follows an offload header of this
  // many bytes (struct virtio_net_hdr). With segmentation offload on, the
  // kernel hands over TCP segments of up to 64 KiB that keep their partial
  // checksum, and takes them back so.
  size_t VnetHeaderLen() const { return vnet_len_; }
  bool SegmentationOffload() const { return segmentation_offload_; }
  const std::string& Name() const { return options_.name; }
  int Index() const { return index_; }
  const TunOptions& Options() const { return options_; }

 private:
  explicit TunDevice(TunOptions options) : options_(std::move(options)) {}
  quorlane::Error Configure();
  quorlane::Error ConfigureDNS();
  void FlushDNS();
  void Notice(bool warning, const std::string& text) const;
  quorlane::Error RemoveRouting();

  TunOptions options_;
  std::vector<int> fds_;
  int index_ = 0;
  size_t vnet_len_ = 0;
  bool segmentation_offload_ = false;
  std::unique_ptr<StrictRouteFilter> filter_;
  bool routes_added_ = false;
  bool closed_ = false;
};

// "tun" followed by one more than the highest N of the interfaces named
// "tunN" (N a decimal that fits 16 signed bits); "tun0" when there is none;
// plain "tun" when the interfaces cannot be listed.
std::string NextTunName();
// The same choice over a given list of names.
std::string NextTunName(const std::vector<std::string>& names);

// The address after `prefix.addr`, when it lies in the same prefix (with
// automatic routing, the adapter's DNS server of that family).
std::optional<boost::asio::ip::address> NextInPrefix(const TunPrefix& prefix);

// `from` less every range of `exclude`, as the fewest prefixes; all of one
// family. Fails when the families differ.
quorlane::Result<std::vector<TunPrefix>> ExcludePrefixes(const std::vector<TunPrefix>& from,
                                                         const std::vector<TunPrefix>& exclude);

}  // namespace corvane::platform
