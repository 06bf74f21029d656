/*
 * Sends requests under the device token and turns each reply into a JSON value or an error text.
 * Authorised serves the two forms without a body and may go round twice; ApiPostJson makes a
 * single pass of its own, because it judges the reply's code as well as the status. The path
 * doubles as the label that starts the error texts made here.
 */
#include "desktop/src/account/api_request.h"

#include <iostream>

#include "desktop/src/account/account.h"
#include "desktop/src/api/envelope.h"
#include "desktop/src/api/request_loop.h"

namespace tamrik {
namespace {

constexpr long kUnauthorized = 401;

bool Success(long status) { return status >= 200 && status <= 299; }

quorlane::Error ServerSaid(const std::string& path, long status) {
  return quorlane::Error::New(path + ": server said " + StatusText(status));
}

quorlane::Result<Json> ReadSuccess(const std::string& path, const HttpResponse& response) {
  // The status is judged first, so an error page that is not JSON still gives a text such as "p:
  // server said 404 Not Found".
  if (!Success(response.status)) return ServerSaid(path, response.status);
  auto value = ParseJson(response.body);
  if (!value.ok()) return quorlane::Error::New(path + ": unreadable reply: " + value.error().Text());
  return std::move(*value);
}

// The reply value of a token-bearing request, without a body.
quorlane::Result<Json> Authorised(ApiState& state, const std::string& path, bool post, bool reregister) {
  QL_ASSIGN_OR_RETURN(std::string token, EnsureRegistered(state));
  for (int attempt = 0;; ++attempt) {
    const std::optional<std::string> bearer = token;
    QL_ASSIGN_OR_RETURN(HttpResponse response, TryApiAddresses(state, path, post, path, bearer, std::nullopt));
    if (reregister && attempt == 0 && response.status == kUnauthorized) {
      std::cerr << "account: the server does not recognise this device's token; registering again" << std::endl;
      // The removal has to come first, since EnsureRegistered hands back a stored token when there
      // is one. A second 401 finds attempt at 1 and ends in ReadSuccess as an error, so this
      // cannot loop.
      DeleteRejectedAccount(token);
      QL_ASSIGN_OR_RETURN(token, EnsureRegistered(state));
      continue;
    }
    return ReadSuccess(path, response);
  }
}

}  // namespace

quorlane::Result<Json> ApiGet(ApiState& state, const std::string& path) { return Authorised(state, path, false, true); }

quorlane::Result<Json> ApiPost(ApiState& state, const std::string& path) {
  return Authorised(state, path, true, false);
}

quorlane::Result<Json> ApiPostJson(ApiState& state, const std::string& path, const Json& body) {
  QL_ASSIGN_OR_RETURN(std::string token, EnsureRegistered(state));
  const std::optional<std::string> bearer = token;
  const std::optional<Json> sent = body;
  QL_ASSIGN_OR_RETURN(HttpResponse response, TryApiAddresses(state, path, true, path, bearer, sent));
  // Parsed before the status is judged, since a failing reply may carry the msg to report.
  auto value = ParseJson(response.body);
  if (!value.ok()) {
    return quorlane::Error::New(path + ": unreadable reply (" + StatusText(response.status) +
                                "): " + value.error().Text());
  }
  const Json& reply = *value;
  const bool code_zero =
      reply.is_object() && reply.contains("code") && reply["code"].is_number_integer() && reply["code"] == 0;
  // Status 200 with code 7 and msg "x" gives the error "x"; without a string msg it gives "server
  // said 200 OK" after the path.
  if (Success(response.status) && code_zero) return std::move(*value);
  if (reply.is_object() && reply.contains("msg") && reply["msg"].is_string()) {
    return quorlane::Error::New(reply["msg"].get<std::string>());
  }
  return ServerSaid(path, response.status);
}

}  // namespace tamrik
