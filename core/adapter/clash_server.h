// The controller as the core sees it: an internal service that tracks
// every routed connection and holds the clash mode.
#pragma once

#include <string>

#include "core/adapter/lifecycle.h"
#include "core/adapter/router.h"

namespace quorlane::adapter {

class ClashServer : public Lifecycle, public ConnectionTracker {
 public:
  virtual std::string Mode() const = 0;
};

}  // namespace quorlane::adapter
