/*
 * Copies a system interface record field by field into the manager's form, leaving `expensive` and
 * `constrained` at false because nothing here derives them from the source.
 */
#include "core/adapter/network_manager.h"

namespace quorlane::adapter {

NetworkInterface FromSystemInterface(const network::NetworkInterface& iface) {
  NetworkInterface out;
  out.index = iface.index;
  out.name = iface.name;
  out.mtu = iface.mtu;
  out.hardware_addr = iface.hardware_addr;
  out.flags = iface.flags;
  out.type = iface.type;
  out.addresses.reserve(iface.addresses.size());
  for (const auto& a : iface.addresses) out.addresses.push_back(option::Prefix{a.addr, a.bits});
  return out;
}

}  // namespace quorlane::adapter
