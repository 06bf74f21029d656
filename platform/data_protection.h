// Sealing of small secrets so that only this machine (or this user) can
// open them again: AES-256-GCM under a random 32-byte key kept in a file
// that only its owner can read.
//
// Machine scope: /etc/corvane/machine.key (override: CORVANE_MACHINE_KEY_FILE).
// User scope: ${XDG_DATA_HOME:-~/.local/share}/corvane/user.key
// (override: CORVANE_USER_KEY_FILE). The key is created on first sealing.
#pragma once

#include <string>
#include <string_view>

#include "core/common/result.h"

namespace platform {

enum class ProtectionScope { kMachine, kUser };

// Path of the key file of a scope, after environment overrides.
std::string ProtectionKeyPath(ProtectionScope scope);

// Seals `plain`; creates the scope's key file when it does not exist yet.
quorlane::Result<std::string> Protect(ProtectionScope scope, std::string_view plain);

// Opens a blob made by Protect with the same scope and key. A blob sealed
// elsewhere, altered or cut short fails; a missing key file fails too.
quorlane::Result<std::string> Unprotect(ProtectionScope scope, std::string_view blob);

}  // namespace platform
