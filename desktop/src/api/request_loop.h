// The request loop over the API base addresses: every address in order
// until one gives an HTTP response, then, when all failed and a bootstrap
// is due, the addresses the bootstrap document names that were not tried.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/src/api/api_state.h"
#include "desktop/src/api/http_client.h"

namespace tamrik {

// The bootstrap, when one is due: the first bootstrap document that names
// a valid address decides the learnt addresses, which are returned.
std::optional<std::vector<std::string>> BootstrapApiAddresses(ApiState& state);

// Sends `method path` to each address in turn; the first HTTP response of
// any status is returned and its address remembered. Fails with
// "op: " and the last transport error.
quorlane::Result<HttpResponse> TryApiAddresses(ApiState& state, const std::string& op, bool post,
                                               const std::string& path, const std::optional<std::string>& token,
                                               const std::optional<Json>& body);

}  // namespace tamrik
