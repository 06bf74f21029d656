// The release manifest the update host serves: the release's version,
// notes and date, and the package's address with its minisign signature,
// given directly or per platform target under "platforms".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/result.h"
#include "desktop/src/lib/bridge.h"

namespace tamrik {

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // the package, https
  std::string signature;  // base64 of a minisign signature file
  Json manifest;          // the whole document
};

// The "platforms" key this build's packages are published under, such as
// "linux-x86_64".
std::string PlatformTarget();

// Reads a manifest for `target`. The entry of "platforms" named `target`
// wins over a top-level "url" and "signature".
quorlane::Result<Release> ParseManifest(std::string_view text, std::string_view target);

// The release notes to show in `language`: its own entry of "notes_i18n",
// else the English one, else `default_notes`. "zh-Hans" always takes the
// default notes, and "zh-Hant" takes them before the English ones.
std::string PickReleaseNotes(const Json& manifest, std::string_view language, const std::string& default_notes);

}  // namespace tamrik
