// The system's network interfaces, looked up by name.
#pragma once

#include <string>

#include "core/common/result.h"

namespace quorlane::network {

struct NetworkInterface {
  int index = 0;
  std::string name;
};

class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  // Fails with an error that ends "no such network interface".
  virtual Result<NetworkInterface> ByName(const std::string& name) const = 0;
};

// Asks the kernel at every lookup, so it follows an interface that is
// removed and added again.
class SystemInterfaceFinder final : public InterfaceFinder {
 public:
  Result<NetworkInterface> ByName(const std::string& name) const override;
};

}  // namespace quorlane::network
