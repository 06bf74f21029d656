// Reporting deprecation notes to whoever collects them.
#pragma once

#include "core/common/context.h"
#include "core/experimental/deprecated/note.h"

namespace quorlane::deprecated {

// The collector of notes, registered in the core's service registry. It may
// be called from any task and does its own locking.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual void ReportDeprecated(Note note) = 0;
};

// Hands `note` to the Manager registered in `ctx`; without one the note is
// dropped. Never fails.
void Report(const Context& ctx, const Note& note);

}  // namespace quorlane::deprecated
