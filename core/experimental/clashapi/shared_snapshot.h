// The snapshot text that the connection streams share: streams that tick
// within a moment of each other send one text, made once, and a text no
// stream still sends is rewritten in place for the next tick.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/experimental/clashapi/trafficontrol/json.h"

namespace quorlane::clashapi {

class SharedSnapshot {
 public:
  using Source = std::function<trafficontrol::Snapshot()>;

  // The JSON text of a snapshot and a line feed: the last one when it is
  // younger than `max_age`, else a fresh one taken from `source`.
  std::shared_ptr<const std::string> Get(std::chrono::steady_clock::duration max_age, const Source& source);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point made_at_;
  std::shared_ptr<std::string> text_;
  trafficontrol::SnapshotWriter writer_;
};

}  // namespace quorlane::clashapi
