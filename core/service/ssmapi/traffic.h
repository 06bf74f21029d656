// Traffic counters of one managed inbound: totals and, per user name, bytes
// and packets each way and the sessions opened. Connections update the
// counters without a lock; the lock guards only which users have them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/ssm.h"

namespace quorlane::ssmapi {

// The six counters, in the order the cache file and replies name them.
enum Counter { kUplink, kDownlink, kUplinkPackets, kDownlinkPackets, kTCPSessions, kUDPSessions, kCounters };
using Counters = std::array<std::atomic<int64_t>, kCounters>;
using Figures = std::array<int64_t, kCounters>;

// A user as the API shows it; an empty key is left out of replies.
struct UserObject {
  std::string username;
  std::string upsk;
  Figures figures{};
};

class TrafficManager final : public adapter::SSMTracker, public std::enable_shared_from_this<TrafficManager> {
 public:
  network::ConnPtr TrackConnection(network::ConnPtr conn, const adapter::InboundContext& metadata) override;
  network::PacketConnPtr TrackPacketConnection(network::PacketConnPtr conn,
                                               const adapter::InboundContext& metadata) override;

  // Keeps only the counters of the listed names.
  void UpdateUsers(const std::vector<std::string>& users);
  // Copies (or, clearing, takes) the user's counters into `user`.
  void ReadUser(UserObject& user, bool clear = false);
  void ReadUsers(std::vector<UserObject>& users, bool clear);
  Figures ReadGlobal(bool clear);

  // The per-user figures above 0, and their replacement by stored ones.
  std::map<std::string, Figures> UserFigures();
  void Restore(const Figures& global, const std::map<std::string, Figures>& users);

 private:
  std::shared_ptr<Counters> UserCounters(const std::string& name);
  void ReadLocked(UserObject& user, bool clear);

  Counters global_{};
  std::mutex user_access_;
  std::map<std::string, std::shared_ptr<Counters>> users_;
};

}  // namespace quorlane::ssmapi
