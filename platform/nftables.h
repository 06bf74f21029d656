// Strict-route filters: nftables rules in a table of our own that keep the
// machine's DNS queries inside the TUN adapter and, when the adapter has no
// IPv6 address, keep IPv6 from leaving past it. In order: loopback traffic
// and sockets carrying our own mark pass; IPv6 is dropped when asked; traffic
// leaving through the adapter passes; anything else to port 53 is dropped.
// A dropped locally sent packet fails the sender's call at once (EPERM).
//
// Rules go in as JSON, so the interface name is data, never nft syntax.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/result.h"

namespace corvane::platform {

struct StrictRouteRules {
  std::string interface;  // the adapter
  uint32_t own_mark = 0;  // SO_MARK of the core's own sockets
  bool block_ipv6 = false;
};

class StrictRouteFilter {
 public:
  // Replaces a table of the same adapter left by an earlier run, so a crash
  // never leaves two sets of rules.
  static quorlane::Result<std::unique_ptr<StrictRouteFilter>> Install(const StrictRouteRules& rules);
  ~StrictRouteFilter();
  StrictRouteFilter(const StrictRouteFilter&) = delete;
  StrictRouteFilter& operator=(const StrictRouteFilter&) = delete;

  // Deletes the table; runs once.
  quorlane::Error Close();
  const std::string& Table() const { return table_; }

 private:
  explicit StrictRouteFilter(std::string table) : table_(std::move(table)) {}
  std::string table_;
  bool closed_ = false;
};

// The table name for an adapter.
std::string StrictRouteTable(const std::string& interface);

}  // namespace corvane::platform
