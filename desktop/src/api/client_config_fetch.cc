/*
 * Asks for the client configuration without a bearer and hands an accepted document to the file,
 * for later starts, and to ApiState, for this one.
 */
#include "desktop/src/api/client_config_fetch.h"

#include "desktop/src/api/envelope.h"
#include "desktop/src/api/request_loop.h"

namespace tamrik {

Json FetchClientConfig(ApiState& state) {
  auto response = TryApiAddresses(state, "client-config", false, "/api/client-config", std::nullopt, std::nullopt);
  if (response.ok()) {
    auto reply = ParseJson(response->body);
    if (reply.ok() && reply->is_object()) {
      const auto code = reply->find("code");
      const auto data = reply->find("data");
      const bool accepted =
          code != reply->end() && code->is_number_integer() && *code == 0 && data != reply->end() && data->is_object();
      if (accepted) {
        // A failed write is not reported, so memory may hold a newer document than the file.
        SaveClientConfig(*data);
        state.SetClientConfig(*data);
        return Json(nlohmann::json(*data));  // members in the order of their names
      }
    }
  }
  return state.ClientConfig();
}

}  // namespace tamrik
