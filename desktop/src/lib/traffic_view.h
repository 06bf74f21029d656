// vpn_get_traffic: the tunnel's totals and open connections from the first
// messages of the core service's two streams, and the speeds worked out
// from the change of the totals since the previous call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "desktop/src/lib/bridge.h"
#include "desktop/src/lib/helper_client.h"

namespace tamrik {

struct Speeds {
  std::int64_t up = 0, down = 0;
};

// The totals of the previous status seen and when they were seen, shared
// by every call of the process.
class TrafficSample {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit TrafficSample(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}

  // The speeds since the previous sample (0 with none, when under 0.2 s
  // passed or for a total that went down); stores the new totals.
  Speeds Advance(std::int64_t up_total, std::int64_t down_total);

 private:
  struct Sample {
    std::int64_t up = 0, down = 0;
    std::chrono::steady_clock::time_point at;
  };
  Clock clock_;
  std::mutex mutex_;
  std::optional<Sample> last_;
};

// Never fails: a helper that cannot be reached gives zeros and no
// connections and leaves the sample as it was.
Json VpnGetTraffic(HelperClient& helper, TrafficSample& sample);

}  // namespace tamrik
