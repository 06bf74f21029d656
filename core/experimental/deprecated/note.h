// A deprecation note: a feature of the configuration that still works but
// is going away, with the versions involved and where to read about it.
#pragma once

#include <string>
#include <string_view>

#include "core/experimental/locale/locale.h"

namespace quorlane::deprecated {

struct Note {
  std::string name;                // identifier, "lower-case-words"
  std::string description;         // what is deprecated; begins the message
  std::string deprecated_version;  // e.g. "1.12.0"
  std::string scheduled_version;   // removal version; empty: none scheduled
  std::string env_name;            // upper-case identifier carried along
  std::string migration_link;      // migration guide address, or empty

  // The message in the locale in force. The link is not part of it.
  std::string Message() const;
  // The same in the given locale.
  std::string MessageIn(const locale::Locale& locale) const;
  // The English message with the link written out.
  std::string MessageWithLink() const;

  // True when the removal is at most one minor version ahead of the running
  // core. Aborts the process when a released core is already past the
  // removal (the note should have been deleted with the feature).
  bool Impending() const;
  // The same against `running_version` instead of the core's own version.
  bool ImpendingFor(std::string_view running_version) const;
};

}  // namespace quorlane::deprecated
