// The configuration view, the rule list, and the routes that exist only so
// that dashboards find them.
#include <nlohmann/json.hpp>

#include "core/adapter/router.h"
#include "core/adapter/rule.h"
#include "core/adapter/rule_action.h"
#include "core/common/service/registry.h"
#include "core/experimental/clashapi/proxy_info.h"
#include "core/experimental/clashapi/server.h"

namespace quorlane::clashapi {
namespace asio = boost::asio;

namespace {

// Dashboards know four levels only.
std::string_view ShownLevel(log::Level level) {
  if (level >= log::kLevelDebug) return "debug";
  if (level == log::kLevelInfo) return "info";
  if (level == log::kLevelWarn) return "warn";
  return "error";
}

// True when `body` is an object whose known members have their kinds; a
// null member counts as absent.
bool ValidConfigPatch(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  auto kind_ok = [&](const char* key, auto check) {
    auto it = body.find(key);
    return it == body.end() || it->is_null() || check(*it);
  };
  auto integer = [](const nlohmann::json& v) { return v.is_number_integer(); };
  auto boolean = [](const nlohmann::json& v) { return v.is_boolean(); };
  auto text = [](const nlohmann::json& v) { return v.is_string(); };
  auto texts = [](const nlohmann::json& v) {
    if (!v.is_array()) return false;
    for (const auto& item : v)
      if (!item.is_string() && !item.is_null()) return false;
    return true;
  };
  for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"})
    if (!kind_ok(key, integer)) return false;
  return kind_ok("allow-lan", boolean) && kind_ok("ipv6", boolean) && kind_ok("bind-address", text) &&
         kind_ok("mode", text) && kind_ok("log-level", text) && kind_ok("mode-list", texts) &&
         kind_ok("tun", [](const nlohmann::json& v) { return v.is_object(); });
}

Response NoContent() { return Response{http::status::no_content, 11}; }

Handler Fixed(Response response) {
  return [response = std::move(response)](Exchange& exchange) -> asio::awaitable<void> {
    co_await exchange.Reply(response);
  };
}

}  // namespace

void Server::AddConfigRoutes() {
  routes_.Add({{"GET", "PUT", "PATCH"}, "/configs", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 auto method = exchange.request().method();
                 if (method == http::verb::put) {
                   co_await exchange.Reply(NoContent());
                   co_return;
                 }
                 if (method == http::verb::patch) {
                   auto body = nlohmann::json::parse(exchange.request().body(), nullptr, false);
                   if (!ValidConfigPatch(body)) {
                     co_await exchange.Reply(ErrorResponse(http::status::bad_request, "Body invalid"));
                     co_return;
                   }
                   auto mode = body.find("mode");
                   if (mode != body.end() && mode->is_string() && !mode->get<std::string>().empty())
                     SetMode(mode->get<std::string>());
                   co_await exchange.Reply(NoContent());
                   co_return;
                 }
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
                 nlohmann::ordered_json rules;  // null without route rules
                 if (auto router = service::FromContext<adapter::Router>(ctx_))
                   for (const auto& rule : router->Rules()) {
                     auto action = rule->Action();
                     rules.push_back({{"type", rule->Type()},
                                      {"payload", rule->String()},
                                      {"proxy", action ? action->String() : std::string()}});
                   }
                 nlohmann::ordered_json body{{"rules", std::move(rules)}};
                 co_await exchange.Reply(JSONResponse(http::status::ok, body.dump()));
               }});

  auto not_found = Fixed(ErrorResponse(http::status::not_found, "Resource not found"));
  routes_.Add({{"GET"}, "/providers/proxies", true, Fixed(JSONResponse(http::status::ok, R"({"providers":{}})"))});
  routes_.Add({{"GET", "PUT"}, "/providers/proxies/{name}", true, not_found});
  routes_.Add({{"GET"}, "/providers/proxies/{name}/healthcheck", true, not_found});
  routes_.Add({{"GET"}, "/providers/rules", true, Fixed(JSONResponse(http::status::ok, R"({"providers":[]})"))});
  routes_.Add({{"GET", "PUT"}, "/providers/rules/{name}", true, not_found});
  routes_.Add({{"POST", "PATCH"}, "/script", true, [](Exchange& exchange) -> asio::awaitable<void> {
                 if (exchange.request().method() == http::verb::post)
                   co_await exchange.Reply(ErrorResponse(http::status::bad_request, "not implemented"));
                 else
                   co_await exchange.Reply(NoContent());
               }});
  routes_.Add({{"GET"}, "/profile/tracing", true, not_found});
  routes_.Add({{"POST"}, "/cache/dns/flush", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 if (dns_router_) dns_router_->ClearCache();
                 co_await exchange.Reply(NoContent());
               }});
}

}  // namespace quorlane::clashapi
