#include "core/common/network/interface.h"

#include <net/if.h>

namespace quorlane::network {

Result<NetworkInterface> SystemInterfaceFinder::ByName(const std::string& name) const {
  unsigned index = name.empty() ? 0 : ::if_nametoindex(name.c_str());
  if (index == 0) return Error::New("route ip+net: " + name + ": no such network interface");
  return NetworkInterface{static_cast<int>(index), name};
}

}  // namespace quorlane::network
