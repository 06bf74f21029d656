/*
 * Serves the users and traffic figures of one inbound over HTTP. Mount adds the routes to a tree
 * that several instances can share; the handlers log the request, then take names and keys from
 * the UserManager and counters from the TrafficManager, and answer in JSON. A successful change
 * gets a bare status, and one the UserManager refuses gets its error as plain text. The handlers
 * hold a plain pointer to their APIServer, so it must live for as long as the tree is used.
 */
#include "core/service/ssmapi/api.h"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "core/constant/version.h"
#include "core/experimental/clashapi/request_values.h"
#include "core/common/log/logger.h"

namespace quorlane::ssmapi {
namespace asio = boost::asio;
namespace http = clashapi::http;
using clashapi::Response;
using Json = nlohmann::ordered_json;

namespace {

// Members appear in the order they are added here, since ordered_json keeps insertion order. Stats
// relies on the empty-key rule to list users without their keys.
Json UserValue(const UserObject& user) {
  Json value{{"username", user.username}};
  if (!user.upsk.empty()) value["uPSK"] = user.upsk;
  value["downlinkBytes"] = user.figures[kDownlink];
  value["uplinkBytes"] = user.figures[kUplink];
  value["downlinkPackets"] = user.figures[kDownlinkPackets];
  value["uplinkPackets"] = user.figures[kUplinkPackets];
  value["tcpSessions"] = user.figures[kTCPSessions];
  value["udpSessions"] = user.figures[kUDPSessions];
  return value;
}

Json UserList(const std::vector<UserObject>& users) {
  Json list = Json::array();
  for (const auto& user : users) list.push_back(UserValue(user));
  return list;
}

// Beast writes HTTP/1.1 as 11.
Response Status(http::status status) { return Response{status, 11}; }

Response PlainText(http::status status, std::string text) {
  Response response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(text);
  return response;
}

Response JSON(const Json& body) { return clashapi::JSONResponse(http::status::ok, body.dump()); }

// The text members of a request body; unknown members are ignored.
Result<std::map<std::string, std::string>> DecodeBody(const std::string& body,
                                                      std::initializer_list<const char*> keys) {
  // The last argument turns exceptions off, so a malformed body comes back as a discarded value
  // and ends as an ordinary error.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return Error::New("invalid character in request body: not JSON");
  if (!value.is_object()) return Error::New("request body is not a JSON object");
  std::map<std::string, std::string> out;
  for (const char* key : keys) {
    auto it = value.find(key);
    // A missing member and a null one are both left out of the map, so a caller's
    // (*request)["uPSK"] then yields an empty string. A member of another type fails the whole
    // request.
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return Error::New(std::string("request body: ") + key + " is not a string");
    out[key] = it->get<std::string>();
  }
  return out;
}

}  // namespace

std::string UserJSON(const UserObject& user) { return UserValue(user).dump(); }

void APIServer::LogRequest(Exchange& exchange) const {
  std::string client;
  boost::system::error_code ec;
  auto remote = exchange.conn().stream.socket().remote_endpoint(ec);
  // The first element of the header names the client: "a , b" gives "a" once the spaces are
  // trimmed.
  std::string forwarded(exchange.request()["X-Forwarded-For"]);
  std::string first = forwarded.substr(0, forwarded.find(','));
  while (!first.empty() && first.front() == ' ') first.erase(0, 1);
  while (!first.empty() && first.back() == ' ') first.pop_back();
  // This overwrites ec, so the check below is about the header alone. A header that is absent or
  // does not parse falls back to the socket's peer. The port comes from the socket in both cases.
  auto address = asio::ip::make_address(first, ec);
  if (ec) address = remote.address();
  client = address.is_v6() ? "[" + address.to_string() + "]:" : address.to_string() + ":";
  client += std::to_string(remote.port());
  logger_->Debug(std::string(exchange.request().method_string()), " ", std::string(exchange.request().target()), " ",
                 client);
}

void APIServer::Mount(clashapi::RouteTree& routes, const std::string& path) {
  // Trailing slashes are dropped before the suffix is added: "/ss" and "/ss/" both give
  // "/ss/server/v1", and "/" gives "/server/v1".
  std::string base = path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += "/server/v1";
  // A coroutine lambda's captures live in the lambda object, not in the coroutine frame, so the
  // tree must keep the handler while a request is suspended in it.
  clashapi::Handler greeting = [this](Exchange& exchange) -> asio::awaitable<void> {
    LogRequest(exchange);
    Json body{{"server", "quorlane " + std::string(constant::CoreVersion)}, {"apiVersion", "v1"}};
    co_await exchange.Reply(JSON(body));
  };
  routes.Add({{"GET"}, base, false, greeting});
  routes.Add({{"GET"}, base + "/", false, greeting});
  routes.Add({{"GET", "POST"}, base + "/users", false, [this](Exchange& exchange) -> asio::awaitable<void> {
                LogRequest(exchange);
                if (exchange.request().method() == http::verb::get) {
                  Json body{{"users", UserList(user_->List())}};
                  co_await exchange.Reply(JSON(body));
                  co_return;
                }
                auto request = DecodeBody(exchange.request().body(), {"username", "uPSK"});
                // A body that does not decode and a user that Add refuses share one path: both end
                // as a 400 with the error text.
                Error err = request.ok() ? user_->Add((*request)["username"], (*request)["uPSK"]) : request.error();
                Response reply = err ? PlainText(http::status::bad_request, err.Text()) : Status(http::status::created);
      co_await exchange.Reply(std::move(reply));
              }});
  // An empty name is refused rather than not found.
  routes.Add({{"GET", "PUT", "DELETE"}, base + "/users/", false, [this](Exchange& exchange) -> asio::awaitable<void> {
                LogRequest(exchange);
                co_await exchange.Reply(Status(http::status::bad_request));
              }});
  routes.Add({{"GET", "PUT", "DELETE"}, base + "/users/{username}", false,
              [this](Exchange& exchange) { return User(exchange); }});
  routes.Add({{"GET"}, base + "/stats", false, [this](Exchange& exchange) { return Stats(exchange); }});
}

asio::awaitable<void> APIServer::User(Exchange& exchange) {
  LogRequest(exchange);
  std::string name = clashapi::DecodeSegment(exchange.Params()["username"]);
  // The lookup comes before the method is examined, so an unknown name is a 404 for all three
  // methods and a PUT body is not even parsed.
  auto key = user_->Get(name);
  if (!key) {
    co_await exchange.Reply(Status(http::status::not_found));
    co_return;
  }
  switch (exchange.request().method()) {
    case http::verb::get: {
      // The figures start at zero and ReadUser leaves them alone when the user has no counters
      // yet, so a user without traffic reports zeros.
      UserObject user{name, *key, {}};
      traffic_->ReadUser(user);
      co_await exchange.Reply(clashapi::JSONResponse(http::status::ok, UserJSON(user)));
      co_return;
    }
    case http::verb::put: {
      auto request = DecodeBody(exchange.request().body(), {"uPSK"});
      Error err = request.ok() ? user_->Update(name, (*request)["uPSK"]) : request.error();
      Response reply = err ? PlainText(http::status::bad_request, err.Text()) : Status(http::status::no_content);
      co_await exchange.Reply(std::move(reply));
      co_return;
    }
    // The route is registered for GET, PUT and DELETE, so DELETE is what remains here.
    default: {
      Error err = user_->Delete(name);
      Response reply = err ? PlainText(http::status::bad_request, err.Text()) : Status(http::status::no_content);
      co_await exchange.Reply(std::move(reply));
      co_return;
    }
  }
}

asio::awaitable<void> APIServer::Stats(Exchange& exchange) {
  LogRequest(exchange);
  // Only the exact value "true" resets the counters; "clear=1" just reads them.
  bool clear = exchange.Query("clear") == std::optional<std::string>("true");
  auto users = user_->List();
  // Users are read before the totals and traffic keeps flowing in between, so the totals may not
  // equal the sum of the users. With clear set, the next cache save stores the counters as they
  // stand after the reset.
  traffic_->ReadUsers(users, clear);
  for (auto& user : users) user.upsk.clear();
  Figures global = traffic_->ReadGlobal(clear);
  Json body{{"uplinkBytes", global[kUplink]},           {"downlinkBytes", global[kDownlink]},
            {"uplinkPackets", global[kUplinkPackets]},  {"downlinkPackets", global[kDownlinkPackets]},
            {"tcpSessions", global[kTCPSessions]},      {"udpSessions", global[kUDPSessions]},
            {"users", UserList(users)}};
  co_await exchange.Reply(JSON(body));
}

}  // namespace quorlane::ssmapi
