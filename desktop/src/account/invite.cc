/*
 * Redeems a code with one authorised POST, registering the device first when no token is stored.
 * The whole reply is the result on success; otherwise the server's msg, or failing that a
 * localized text, becomes the error.
 */
#include "desktop/src/account/invite.h"

#include "desktop/src/account/account.h"
#include "desktop/src/api/envelope.h"
#include "desktop/src/api/request_loop.h"
#include "desktop/src/lib/native_texts.h"

namespace tamrik {

quorlane::Result<Json> RedeemInvite(ApiState& state, const std::string& code) {
  QL_ASSIGN_OR_RETURN(std::string token, EnsureRegistered(state));
  Json body = Json::object();
  body["code"] = code;
  const std::optional<std::string> bearer = token;
  const std::optional<Json> sent = body;
  QL_ASSIGN_OR_RETURN(HttpResponse response,
                      TryApiAddresses(state, "invite", true, "/api/invite/redeem", bearer, sent));
  auto reply = ParseJson(response.body);
  if (!reply.ok()) {
    return quorlane::Error::New("invite: unreadable reply (" + StatusText(response.status) +
                                "): " + reply.error().Text());
  }
  const Json& value = *reply;
  const bool object = value.is_object();
  // Only an object is searched; any other JSON value takes the end iterator, which the test below
  // reads as not applied.
  const auto code_member = object ? value.find("code") : value.end();
  // The code must be an integer: "0" as a string or 0.0 does not count.
  const bool applied = object && code_member != value.end() && code_member->is_number_integer() && *code_member == 0;
  if (applied) return std::move(*reply);
  if (object && value.contains("msg") && value["msg"].is_string()) {
    return quorlane::Error::New(value["msg"].get<std::string>());
  }
  return quorlane::Error::New(Localize("native.invite_redeem_failed"));
}

}  // namespace tamrik
