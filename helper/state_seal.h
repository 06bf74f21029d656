// The sealed values of the state file. A sealed value is the lowercase
// hexadecimal text of the machine-scope data-protection blob of its clear
// bytes. Besides the gateways' own passwords, every "password" member of a
// gateway's outbound patch is sealed in place: it is stored under its name
// with "_dpapi" appended, holding the sealed JSON text of its value, so the
// patch reads back exactly as it was pushed.
#pragma once

#include <string>
#include <string_view>

#include "core/common/result.h"

namespace corvane {

// Whether a key read from the file names `lower_name`, in any letter case.
bool StateKeyIs(std::string_view key, std::string_view lower_name);

quorlane::Result<std::string> SealValue(std::string_view plain);
// Fails on text that is not hexadecimal and on a blob this machine did
// not seal.
quorlane::Result<std::string> OpenValue(std::string_view hex);

// The patch with its "password" members sealed (names matched in any
// letter case, at any depth). Text that is not JSON is kept as it is, there
// being no members to find; a patch that already holds a sealed member's
// name is refused, as its reading back would be ambiguous.
quorlane::Result<std::string> SealPatchPasswords(std::string_view patch);
// The reverse: every sealed member becomes the clear member it was.
quorlane::Result<std::string> OpenPatchPasswords(std::string_view patch);

}  // namespace corvane
