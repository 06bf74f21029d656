/*
 * Brings an open support window forward, or else posts for a ticket, builds the page's address
 * from it and opens a window there. The label ties the two paths together: the new window gets the
 * same one that the next call tries to raise.
 */
#include "desktop/src/lib/support.h"

#include <boost/url/parse.hpp>

#include "desktop/src/account/api_request.h"
#include "desktop/src/lib/native_texts.h"
#include "desktop/src/lib/support_address.h"

namespace tamrik {
quorlane::Result<Json> OpenSupport(ApiState& state, AppHandle& app) {
  QL_ASSIGN_OR_RETURN(const bool raised, app.RaiseWindow(kSupportWindowLabel));
  if (raised) return Json(nullptr);

  QL_ASSIGN_OR_RETURN(Json reply, ApiPost(state, "/api/chat/ticket"));
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return quorlane::Error::New(Localize("native.support_failed"));
  const auto ticket = data->find("ticket");
  if (ticket == data->end() || !ticket->is_string()) return quorlane::Error::New(Localize("native.support_failed"));

  const std::string address = SupportAddress(state.ApiBase(), ticket->get<std::string>(), UiLanguage());
  // The ticket is already encoded, so this mainly catches an API base that does not make an
  // absolute URI, before a window is opened on it.
  if (auto parsed = boost::urls::parse_absolute_uri(address); !parsed) {
    return quorlane::Error::New("support url: " + parsed.error().message());
  }
  PageWindowOptions page;
  page.label = kSupportWindowLabel;
  page.url = address;
  page.title = Localize("native.support_title");
  page.width = 420;
  page.height = 640;
  page.min_width = 360;
  page.min_height = 480;
  QL_RETURN_IF_ERROR(app.OpenPageWindow(page));
  return Json(nullptr);
}

}  // namespace tamrik
