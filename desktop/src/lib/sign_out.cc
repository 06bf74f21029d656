/*
 * Runs the sign-out steps one after another without stopping at a failure, then picks the one
 * result to report from those it kept.
 */
#include "desktop/src/lib/sign_out.h"

#include <iostream>

#include "desktop/src/account/account.h"
#include "desktop/src/account/api_request.h"
#include "desktop/src/lib/helper_calls.h"
#include "desktop/src/lib/native_texts.h"

namespace tamrik {

quorlane::Result<Json> SignOut(HelperClient& helper, ApiState& state) {
  // A failure here is only logged and remembered, so a helper that cannot be reached does not stop
  // the user from signing out.
  auto helper_told = ForgetSubscription(helper);
  if (!helper_told.ok()) {
    std::cerr << "sign out: could not tell the helper to forget the subscription: " << helper_told.error().Text()
              << std::endl;
  }
  auto signed_out = ApiPost(state, "/api/signout");
  // Runs before either result is checked, so both error returns below leave with the deletion
  // already attempted.
  DeleteAccount();
  // The service's error takes precedence. If the helper failed as well, that failure appears only
  // on standard error.
  if (!signed_out.ok()) return signed_out.error();
  if (!helper_told.ok()) {
    // Reached only when the service accepted the sign-out but the helper call failed; the helper's
    // error text fills {detail} in the localized message.
    return quorlane::Error::New(LocalizeWith("native.signed_out_helper", {{"detail", helper_told.error().Text()}}));
  }
  // Success carries no data, just a JSON null.
  return Json(nullptr);
}

}  // namespace tamrik
