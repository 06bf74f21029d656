// The network-change monitor (rtnetlink notices for links, addresses and
// routes) and the default-interface monitor over it, which re-checks the
// default route 1 s after the last notice of a burst.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/network_manager.h"
#include "core/common/context.h"
#include "core/common/taskmonitor/clock.h"
#include "core/common/log/logger.h"
#include "core/route/interface_finder.h"

namespace corvane::platform {
class NetlinkWatcher;
struct RouteEntry;
}  // namespace corvane::platform

namespace quorlane::route {

class NetworkMonitor {
 public:
  using Callback = std::function<void()>;
  using Handle = uint64_t;
  // The watch runs on an I/O thread of the context's pool.
  explicit NetworkMonitor(Context ctx) : ctx_(std::move(ctx)) {}
  ~NetworkMonitor();

  Error Start();
  Error Close();
  Handle RegisterCallback(Callback callback);
  void UnregisterCallback(Handle handle);

 private:
  void Notify();

  Context ctx_;
  std::mutex mu_;
  std::shared_ptr<corvane::platform::NetlinkWatcher> watcher_;
  std::vector<std::pair<Handle, std::shared_ptr<Callback>>> callbacks_;
  Handle next_ = 0;
};

// The default IPv4 route's interface among candidates: a route of the main
// table with prefix length 0 to an interface that is up, running, holds an
// IPv4 address and is neither loopback, a link without a link layer (a
// tunnel such as a TUN adapter) nor one of `mine`; the lowest metric wins,
// the first found on a tie. Returns the interface index, 0 for none.
int ChooseDefaultInterface(const std::vector<corvane::platform::RouteEntry>& routes,
                           const std::vector<network::NetworkInterface>& interfaces,
                           const std::vector<std::string>& mine);

class DefaultInterfaceMonitor final : public adapter::InterfaceMonitor {
 public:
  // Called with the new default interface, or none once when it is gone.
  using Callback = std::function<void(const std::optional<adapter::NetworkInterface>&)>;
  using RouteReader = std::function<Result<std::vector<corvane::platform::RouteEntry>>()>;

  DefaultInterfaceMonitor(std::shared_ptr<NetworkMonitor> network, std::shared_ptr<InterfaceFinder> finder,
                          log::Logger& logger, RouteReader routes = {});
  ~DefaultInterfaceMonitor() override;

  void SetCallback(Callback callback) { callback_ = std::move(callback); }
  // Checks at once, then follows the network monitor's notices.
  Error Start();
  Error Close();

  std::optional<adapter::NetworkInterface> DefaultInterface() const override;
  std::vector<std::string> MyInterfaces() const override;
  void RegisterMyInterface(std::string name) override;

  static constexpr auto kCheckDelay = std::chrono::seconds(1);

 private:
  void Schedule();
  // Returns the error of a failed check; the previous interface stays.
  Error Check();

  std::shared_ptr<NetworkMonitor> network_;
  std::shared_ptr<InterfaceFinder> finder_;
  log::Logger* logger_;
  RouteReader routes_;
  Callback callback_;
  NetworkMonitor::Handle handle_ = 0;
  bool registered_ = false;

  mutable std::mutex mu_;
  std::optional<adapter::NetworkInterface> current_;
  bool reported_none_ = false;
  std::vector<std::string> mine_;
  std::unique_ptr<taskmonitor::Timer> timer_;
  bool closed_ = false;
  std::mutex check_mu_;  // one check at a time
};

}  // namespace quorlane::route
