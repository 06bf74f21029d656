// Gateway health read from the core's log: the refusal watch remembers the
// last line that says a gateway refused the client, the unreachable watch
// counts time-out lines per outbound within a window.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/core_wrapper.h"
#include "helper/gateway_record.h"

namespace corvane {

using WatchClock = std::chrono::steady_clock;

// The tag of the first well-formed "outbound/TYPE[TAG]" in a line.
std::optional<std::string> OutboundTag(std::string_view line);

class RefusalWatch {
 public:
  void Configure(const RemoteConfig* remote);
  void Reset();
  void Note(std::string_view line, WatchClock::time_point at);
  bool Refused(WatchClock::time_point now);

 private:
  std::mutex mu_;
  std::optional<WatchClock::time_point> last_;
  std::vector<std::string> markers_;
  std::chrono::seconds window_{0};
};

class UnreachableWatch {
 public:
  void Configure(const RemoteConfig* remote);
  void Reset();
  void Note(std::string_view line, WatchClock::time_point at);
  std::string Unreachable(WatchClock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<WatchClock::time_point>> failures_;
  std::vector<std::string> markers_;
  uint32_t after_ = 0;
  std::chrono::seconds window_{0};
};

// Feeds one log batch to both watches; the replay batch is skipped.
void FeedWatches(const LogBatch& batch, RefusalWatch& refusals, UnreachableWatch& unreachable);

}  // namespace corvane
