// The system's proxy setting, which a listener that asks for it points at
// its port while it runs. The platform implements it and installs its
// factory once at program start, so platform code needs only the base layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/result.h"

namespace quorlane::network {

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual Error Enable() = 0;
  virtual bool IsEnabled() const = 0;
  virtual Error Disable() = 0;
};
// Makes the system proxy for host:port, or fails when there is none here.
using SystemProxyFactory =
    std::function<Result<std::unique_ptr<SystemProxy>>(const std::string& host, uint16_t port, bool support_socks)>;
// The platform's system proxy, for listeners whose options name none; set
// once at program start. Without one, enabling fails.
void SetSystemProxyFactory(SystemProxyFactory factory);
// The factory set last, or one that fails when none was set.
SystemProxyFactory PlatformSystemProxy();

}  // namespace quorlane::network
