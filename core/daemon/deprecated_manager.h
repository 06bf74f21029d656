// The collector of the deprecation notes reported while one core is built:
// equal notes are kept once, and each note is handed out once.
#pragma once

#include <mutex>
#include <vector>

#include "core/experimental/deprecated/manager.h"

namespace quorlane::daemon {

class DeprecatedManager final : public deprecated::Manager {
 public:
  void ReportDeprecated(deprecated::Note note) override;
  // The notes in report order; the list is then empty.
  std::vector<deprecated::Note> Get();

 private:
  std::mutex access_;
  std::vector<deprecated::Note> notes_;
};

}  // namespace quorlane::daemon
