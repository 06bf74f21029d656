// The system's network interfaces, looked up by name, index or address.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/result.h"
#include "core/constant/network.h"

namespace quorlane::network {

// An interface address with the length of its subnet.
struct InterfaceAddress {
  boost::asio::ip::address addr;
  int bits = 0;
  // Whether `ip` lies in the subnet.
  bool Contains(const boost::asio::ip::address& ip) const;
  bool operator==(const InterfaceAddress&) const = default;
};

struct NetworkInterface {
  int index = 0;
  std::string name;
  int mtu = 0;
  std::string hardware_addr;  // raw bytes; empty for links without one
  uint32_t flags = 0;         // IFF_* of the link
  std::vector<InterfaceAddress> addresses;
  // Read from the system (wireless, cellular, ethernet or other).
  constant::InterfaceType type = constant::InterfaceType::kOther;
  unsigned arphrd = 0;  // ARPHRD_* of the link layer

  bool Up() const;
  bool Running() const;
  bool Loopback() const;
};

class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  // Fails with an error that ends "no such network interface".
  virtual Result<NetworkInterface> ByName(const std::string& name) const = 0;
  virtual Result<NetworkInterface> ByIndex(int index) const;
  // A running interface with this address, else one whose subnet holds it.
  virtual Result<NetworkInterface> ByAddress(const boost::asio::ip::address& addr) const;
  virtual std::vector<NetworkInterface> Interfaces() const { return {}; }
  // Re-reads the system's list; nothing to do for a finder that asks the
  // kernel at every lookup.
  virtual Error Update() { return {}; }
};

// Asks the kernel at every lookup, so it follows an interface that is
// removed and added again. It knows names and indexes only.
class SystemInterfaceFinder final : public InterfaceFinder {
 public:
  Result<NetworkInterface> ByName(const std::string& name) const override;
  Result<NetworkInterface> ByIndex(int index) const override;
};

// The interface of `list` holding `addr`: an equal address first, then a
// containing subnet; only running interfaces count.
const NetworkInterface* FindByAddress(const std::vector<NetworkInterface>& list, const boost::asio::ip::address& addr);

}  // namespace quorlane::network
