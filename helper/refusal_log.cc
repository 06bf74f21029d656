/*
 * Decides under one lock whether a refused client gets a log line or is only counted, and keeps
 * the table of uids bounded.
 */
#include "helper/refusal_log.h"

#include <fmt/format.h>

namespace corvane {

std::string RefusalLog::Refused(uid_t uid, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(uid);
  if (it != peers_.end() && now - it->second.logged < kInterval) {
    ++it->second.held;
    return {};
  }
  // Refusals at 0 s, 3 s and 7 s log one line; the next at 12 s reports 2 more.
  uint64_t held = it == peers_.end() ? 0 : it->second.held;
  if (it == peers_.end() && peers_.size() >= kMaxPeers) {
    std::erase_if(peers_, [&](const auto& p) { return now - p.second.logged >= kInterval; });
    if (peers_.size() >= kMaxPeers) peers_.erase(peers_.begin());
  }
  peers_[uid] = Peer{now, 0};
  if (held == 0) return fmt::format("control socket: refused a client with uid {}", uid);
  return fmt::format("control socket: refused a client with uid {} ({} more refused since the last line)", uid, held);
}

}  // namespace corvane
