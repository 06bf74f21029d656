// The network manager's interface finder: the system's interfaces read
// through rtnetlink, kept as one immutable list that every lookup reads and
// that an update swaps whole.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/adapter/network_manager.h"
#include "core/common/network/interface.h"

namespace quorlane::route {

class InterfaceFinder final : public network::InterfaceFinder {
 public:
  using Loader = std::function<Result<std::vector<network::NetworkInterface>>()>;
  // Without a loader the system's list is read through rtnetlink.
  explicit InterfaceFinder(Loader loader = {});

  Result<network::NetworkInterface> ByName(const std::string& name) const override;
  Result<network::NetworkInterface> ByIndex(int index) const override;
  Result<network::NetworkInterface> ByAddress(const boost::asio::ip::address& addr) const override;
  std::vector<network::NetworkInterface> Interfaces() const override;
  Error Update() override;

  // The same list as the manager reports it.
  std::shared_ptr<const std::vector<adapter::NetworkInterface>> Records() const;

 private:
  struct Snapshot {
    std::vector<network::NetworkInterface> system;
    std::vector<adapter::NetworkInterface> records;
  };
  std::shared_ptr<const Snapshot> Current() const;

  Loader loader_;
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace quorlane::route
