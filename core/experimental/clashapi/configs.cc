// The configuration view, the rule list, and the routes that exist only so
// that dashboards find them.
#include <nlohmann/json.hpp>

#include "core/adapter/cache_file.h"
#include "core/adapter/router.h"
#include "core/adapter/rule.h"
#include "core/adapter/rule_action.h"
#include "core/common/service/registry.h"
#include "core/experimental/clashapi/dns_query.h"
#include "core/experimental/clashapi/request_values.h"
#include "core/experimental/clashapi/server.h"

namespace quorlane::clashapi {
namespace asio = boost::asio;

namespace {

// Dashboards know four levels only.
std::string_view ShownLevel(log::Level level) {
  // Larger values are more verbose, so whatever lies beyond debug is also shown as debug. A level
  // that matches none of the three tests ends up as "error".
  if (level >= log::kLevelDebug) return "debug";
  if (level == log::kLevelInfo) return "info";
  if (level == log::kLevelWarn) return "warn";
  return "error";
}

Response NoContent() { return Response{http::status::no_content, 11}; }

// The response lives in the returned closure, not in the coroutine's frame, so the handler has to
// stay alive until its reply has been sent. The closure is not mutable, so every request gets the
// same unchanged response.
Handler Fixed(Response response) {
  return [response = std::move(response)](Exchange& exchange) -> asio::awaitable<void> {
    co_await exchange.Reply(response);
  };
}

}  // namespace

void Server::AddConfigRoutes() {
  // One handler serves all three methods: PUT is acknowledged and changes nothing, PATCH can
  // switch the mode, and GET falls through to the view at the end.
  routes_.Add({{"GET", "PUT", "PATCH"}, "/configs", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 auto method = exchange.request().method();
                 if (method == http::verb::put) {
                   co_await exchange.Reply(NoContent());
                   co_return;
                 }
                 if (method == http::verb::patch) {
                   // With exceptions turned off, malformed text yields a discarded JSON value
                   // instead of a throw, so the check that follows must come before any lookup in
                   // the body.
                   auto body = nlohmann::json::parse(exchange.request().body(), nullptr, false);
                   if (!ValidConfigPatch(body)) {
                     co_await exchange.Reply(ErrorResponse(http::status::bad_request, "Body invalid"));
                     co_return;
                   }
                   // Only "mode" has an effect. A body that passed the check but has no mode, an
                   // empty one or one that is not a string changes nothing and still gets 204.
                   auto mode = body.find("mode");
                   if (mode != body.end() && mode->is_string() && !mode->get<std::string>().empty())
                     SetMode(mode->get<std::string>());
                   co_await exchange.Reply(NoContent());
                   co_return;
                 }
                 // Mode, mode list and log level are read at request time; the other values are
                 // constants that fill out the expected shape. The ordered JSON type keeps the
                 // keys in the order written here.
                 nlohmann::ordered_json config{{"port", 0},
                                               {"socks-port", 0},
                                               {"redir-port", 0},
                                               {"tproxy-port", 0},
                                               {"mixed-port", 0},
                                               {"allow-lan", false},
                                               {"bind-address", "*"},
                                               {"mode", Mode()},
                                               {"mode-list", mode_list_},
                                               {"log-level", ShownLevel(logs_->Level())},
                                               {"ipv6", false},
                                               {"tun", nullptr}};
                 co_await exchange.Reply(JSONResponse(http::status::ok, config.dump()));
               }});

  routes_.Add({{"GET"}, "/rules", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 // The first push_back turns the null into an array. Without a router, or with an
                 // empty rule list, the reply is therefore {"rules":null} and not an empty array.
                 nlohmann::ordered_json rules;  // null without route rules
                 if (auto router = service::FromContext<adapter::Router>(ctx_))
                   for (const auto& rule : router->Rules()) {
                     // A rule may have no action; its "proxy" is then an empty string, so the key
                     // is present in every entry.
                     auto action = rule->Action();
                     rules.push_back({{"type", rule->Type()},
                                      {"payload", rule->String()},
                                      {"proxy", action ? action->String() : std::string()}});
                   }
                 nlohmann::ordered_json body{{"rules", std::move(rules)}};
                 co_await exchange.Reply(JSONResponse(http::status::ok, body.dump()));
               }});

  // Each route below that uses this handler stores its own copy, response included.
  auto not_found = Fixed(ErrorResponse(http::status::not_found, "Resource not found"));
  routes_.Add({{"GET"}, "/providers/proxies", true, Fixed(JSONResponse(http::status::ok, R"({"providers":{}})"))});
  routes_.Add({{"GET", "PUT"}, "/providers/proxies/{name}", true, not_found});
  routes_.Add({{"GET"}, "/providers/proxies/{name}/healthcheck", true, not_found});
  routes_.Add({{"GET"}, "/providers/rules", true, Fixed(JSONResponse(http::status::ok, R"({"providers":[]})"))});
  routes_.Add({{"GET", "PUT"}, "/providers/rules/{name}", true, not_found});
  // POST is refused with 400, while PATCH is accepted with 204 and does nothing.
  routes_.Add({{"POST", "PATCH"}, "/script", true, [](Exchange& exchange) -> asio::awaitable<void> {
                 if (exchange.request().method() == http::verb::post)
                   co_await exchange.Reply(ErrorResponse(http::status::bad_request, "not implemented"));
                 else
                   co_await exchange.Reply(NoContent());
               }});
  routes_.Add({{"GET"}, "/profile/tracing", true, not_found});
  routes_.Add({{"POST"}, "/cache/fakeip/flush", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 // Without a cache file in the registry there is nothing to reset and the reply is
                 // 204 as well; only a failed reset gives 500 with the error's text.
                 if (auto cache = service::FromContext<adapter::CacheFile>(ctx_))
                   if (Error err = cache->FakeIPReset()) {
                     co_await exchange.Reply(ErrorResponse(http::status::internal_server_error, err.Text()));
                     co_return;
                   }
                 co_await exchange.Reply(NoContent());
               }});
  // This lambda is no coroutine itself: it hands back the awaitable of the member function, which
  // holds the server pointer on its own.
  routes_.Add({{"GET"}, "/dns/query", true, [this](Exchange& exchange) { return DNSQuery(exchange); }});
  routes_.Add({{"POST"}, "/cache/dns/flush", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 // A missing DNS router is not an error here; the client gets 204 either way.
                 if (dns_router_) dns_router_->ClearCache();
                 co_await exchange.Reply(NoContent());
               }});
}

asio::awaitable<void> Server::DNSQuery(Exchange& exchange) {
  // A missing and an empty "type" both mean an A query. Only an unknown type is the client's error
  // with 400; a name that cannot be built into a query ends in the 500 below.
  std::string mnemonic = exchange.Query("type").value_or("");
  auto type = QueryType(mnemonic.empty() ? "A" : mnemonic);
  if (!type) {
    co_await exchange.Reply(ErrorResponse(http::status::bad_request, "invalid query type"));
    co_return;
  }
  auto query = BuildQuery(exchange.Query("name").value_or(""), *type);
  // The reply starts out as the error to report if no exchange takes place: the build error for a
  // bad query, or "dns router unavailable" for a good one. The exchange overwrites it only when
  // both the query and the router are there.
  Result<adapter::DNSMessage> reply = query.ok() ? Result<adapter::DNSMessage>(Error::New("dns router unavailable"))
                                                 : Result<adapter::DNSMessage>(query.error());
  if (query.ok() && dns_router_) {
    // The query outlives a client that hangs up, but not the core.
    auto [query_ctx, cancel] = ctx_.WithTimeout(std::chrono::seconds(10));
    adapter::DNSQueryOptions options;
    reply = co_await dns_router_->Exchange(query_ctx, std::move(*query), options);
    cancel();
  }
  // Errors from building, exchanging and rendering all meet in body, so a single branch turns them
  // into a 500.
  Result<std::string> body = reply.ok() ? ReplyJSON(*reply) : Result<std::string>(reply.error());
  if (!body.ok()) {
    co_await exchange.Reply(ErrorResponse(http::status::internal_server_error, body.error().Text()));
    co_return;
  }
  co_await exchange.Reply(JSONResponse(http::status::ok, std::move(*body)));
}

}  // namespace quorlane::clashapi
