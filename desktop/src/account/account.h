// The device account: who the device says it is, its token sealed for the
// current user in "account.json", the registration that obtains a token
// when none is stored (one at a time per process) and the activation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/result.h"
#include "desktop/src/api/api_state.h"

namespace tamrik {

// "windows:" and this machine's application-specific id in GUID form;
// empty when the machine has no id.
std::string MachineId();
// $COMPUTERNAME when set and not empty, else "Windows PC".
std::string DeviceName();

// The stored token, none when there is none, or why the file is unusable.
quorlane::Result<std::optional<std::string>> LoadAccountToken();
// Seals the token and replaces "account.json" through "account.json.tmp".
quorlane::Error SaveAccount(const std::string& token);
// Removes "account.json"; every failure is ignored.
void DeleteAccount();
// Removes "account.json" only while it still holds `rejected`, so that a
// token stored meanwhile by an activation or a registration survives.
void DeleteRejectedAccount(const std::string& rejected);

std::string ToHex(std::string_view bytes);

// The stored token, or a new one from the service's registration.
quorlane::Result<std::string> EnsureRegistered(ApiState& state);
// Ties the device to an activation code and stores the token it gives.
quorlane::Error Activate(ApiState& state, const std::string& code);

}  // namespace tamrik
