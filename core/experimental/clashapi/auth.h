// Authentication of the controller's guarded routes by a shared secret.
#pragma once

#include <string>
#include <string_view>

#include "core/experimental/clashapi/exchange.h"

namespace quorlane::clashapi {

// True when the two texts are equal; the time taken depends on their
// lengths only, never on where they first differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// With an empty secret every request passes. A WebSocket request (its
// "Upgrade" header exactly "websocket") with a non-empty "token" query
// parameter is judged by that token alone; any other request by its
// "Authorization" header, which must read "Bearer " and the secret.
bool Authenticated(const Exchange& exchange, const std::string& secret);

}  // namespace quorlane::clashapi
