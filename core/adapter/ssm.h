// A Shadowsocks inbound whose users are managed at run time by the
// server-management API, and the traffic tracker that API gives it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound.h"
#include "core/adapter/inbound_context.h"
#include "core/common/error.h"
#include "core/common/network/conn.h"

namespace quorlane::adapter {

// Counts the traffic of a managed inbound's users. The inbound hands every
// accepted stream and packet flow over once its user is known (`User` of
// the metadata is the user's name, empty for an unnamed user) and goes on
// with what comes back. Called from the inbound's connection tasks.
class SSMTracker {
 public:
  virtual ~SSMTracker() = default;
  virtual network::ConnPtr TrackConnection(network::ConnPtr conn, const InboundContext& metadata) = 0;
  virtual network::PacketConnPtr TrackPacketConnection(network::PacketConnPtr conn,
                                                       const InboundContext& metadata) = 0;
};
using SSMTrackerPtr = std::shared_ptr<SSMTracker>;

// What a managed inbound offers besides being an inbound.
class ManagedSSMServer {
 public:
  virtual ~ManagedSSMServer() = default;
  // Stores the tracker; set once, at creation, before any inbound starts.
  virtual void SetTracker(SSMTrackerPtr tracker) = 0;
  // Replaces the users: `users[i]` is the name of the user whose key is
  // `passwords[i]` (the lists have equal length). When the keys do not suit
  // the inbound, returns the error and keeps the users it had.
  virtual Error UpdateUsers(const std::vector<std::string>& users, const std::vector<std::string>& passwords) = 0;
};

}  // namespace quorlane::adapter
