/*
 * Gathers deprecation notes under a mutex until someone fetches them.
 */
#include "core/daemon/deprecated_manager.h"

#include <algorithm>

namespace quorlane::daemon {
namespace {
bool SameNote(const deprecated::Note& a, const deprecated::Note& b) {
  return a.name == b.name && a.description == b.description && a.deprecated_version == b.deprecated_version &&
         a.scheduled_version == b.scheduled_version && a.env_name == b.env_name && a.migration_link == b.migration_link;
}
}  // namespace

void DeprecatedManager::ReportDeprecated(deprecated::Note note) {
  std::lock_guard lock(access_);
  // Compared only with notes still waiting: one already handed out by Get is kept again if
  // reported again.
  if (std::any_of(notes_.begin(), notes_.end(), [&](const deprecated::Note& n) { return SameNote(n, note); })) return;
  notes_.push_back(std::move(note));
}

std::vector<deprecated::Note> DeprecatedManager::Get() {
  std::lock_guard lock(access_);
  std::vector<deprecated::Note> out;
  // Swapping under the lock empties the list without copying; a concurrent report lands in this
  // batch or the next.
  out.swap(notes_);
  return out;
}

}  // namespace quorlane::daemon
