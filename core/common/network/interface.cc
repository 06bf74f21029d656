#include "core/common/network/interface.h"

#include <net/if.h>

namespace quorlane::network {

namespace {

boost::asio::ip::address Unmapped(const boost::asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

}  // namespace

bool InterfaceAddress::Contains(const boost::asio::ip::address& ip) const {
  const auto a = Unmapped(ip);
  if (a.is_v4() != addr.is_v4()) return false;
  if (a.is_v4()) {
    if (bits <= 0) return true;
    // Shifting by 32 or more, or by a negative count, is undefined, so both ends are handled
    // apart. For 24 bits, 0xffffffff >> 24 is 0xff, and its complement 0xffffff00 keeps the first
    // three bytes.
    const uint32_t mask = bits >= 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
    return (a.to_v4().to_uint() & mask) == (addr.to_v4().to_uint() & mask);
  }
  const auto x = a.to_v6().to_bytes(), y = addr.to_v6().to_bytes();
  for (int i = 0; i < bits && i < 128; ++i) {
    // Prefix bits count from the top of each byte: i = 10 is byte 1, bit 5.
    const int bit = 7 - i % 8;
    if (((x[i / 8] >> bit) & 1) != ((y[i / 8] >> bit) & 1)) return false;
  }
  return true;
}

bool NetworkInterface::Up() const { return flags & IFF_UP; }
bool NetworkInterface::Running() const { return flags & IFF_RUNNING; }
bool NetworkInterface::Loopback() const { return flags & IFF_LOOPBACK; }

Result<NetworkInterface> InterfaceFinder::ByIndex(int index) const {
  for (auto& iface : Interfaces())
    if (iface.index == index) return iface;
  return Error::New("route ip+net: no such network interface");
}

Result<NetworkInterface> InterfaceFinder::ByAddress(const boost::asio::ip::address& addr) const {
  // Kept in a local because FindByAddress returns a pointer into it. A finder that does not
  // override Interfaces gets an empty list, and so the error.
  const auto list = Interfaces();
  if (const NetworkInterface* found = FindByAddress(list, addr)) return *found;
  return Error::New("no such network interface");
}

const NetworkInterface* FindByAddress(const std::vector<NetworkInterface>& list, const boost::asio::ip::address& addr) {
  const auto ip = Unmapped(addr);
  // Equal addresses are tried over the whole list first, so an earlier interface whose subnet
  // merely covers the address cannot win.
  for (const auto& iface : list)
    if (iface.Running())
      for (const auto& a : iface.addresses)
        if (a.addr == ip) return &iface;
  // Among covering subnets the first in list order wins, whatever its prefix length.
  for (const auto& iface : list)
    if (iface.Running())
      for (const auto& a : iface.addresses)
        if (a.Contains(ip)) return &iface;
  return nullptr;
}

Result<NetworkInterface> SystemInterfaceFinder::ByName(const std::string& name) const {
  // if_nametoindex returns 0 for an unknown name, so an empty name shares that failure path.
  unsigned index = name.empty() ? 0 : ::if_nametoindex(name.c_str());
  if (index == 0) return Error::New("route ip+net: " + name + ": no such network interface");
  NetworkInterface iface;
  iface.index = static_cast<int>(index);
  iface.name = name;
  return iface;
}

Result<NetworkInterface> SystemInterfaceFinder::ByIndex(int index) const {
  char name[IF_NAMESIZE] = {};
  if (index <= 0 || !::if_indextoname(static_cast<unsigned>(index), name))
    return Error::New("route ip+net: no such network interface");
  NetworkInterface iface;
  iface.index = index;
  iface.name = name;
  return iface;
}

}  // namespace quorlane::network
