/*
 * Runs the controller from construction to shutdown. New collects the services from the context,
 * settles the initial mode and registers the routes; Start then restores the saved mode in one
 * stage and opens the listener in a later one. Each HTTP request goes through Handle, which
 * applies cross-origin rules, routing and authentication in that order before the handler runs.
 * Routed connections take a separate path, straight to the traffic source. The mutex mu_ guards
 * the mode, its hook and the listening flag.
 */
#include "core/experimental/clashapi/server.h"

#include "core/adapter/rule.h"
#include "core/experimental/clashapi/trafficontrol/json.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/adapter/cache_file.h"
#include "core/common/service/registry.h"
#include "core/constant/version.h"
#include "core/experimental/clashapi/auth.h"
#include "core/experimental/clashapi/errors.h"
#include "core/experimental/clashapi/fold.h"
#include "core/experimental/clashapi/streams.h"

namespace quorlane::clashapi {
namespace asio = boost::asio;

namespace {

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  // Brackets keep the port apart from the colons of an IPv6 address, as in "[::1]:9090".
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

const Error& ErrListen() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const Error& e = *new Error(Error::New("external controller listen error"));
  return e;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  // Host names other than "localhost" are not resolved; they count as not loopback, and so does an
  // empty host.
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

std::string ExpandEnvironment(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // A "$" at the very end of the text is kept as an ordinary character.
    if (text[i] != '$' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    std::string name;
    size_t next;
    if (text[i + 1] == '{') {
      auto close = text.find('}', i + 2);
      if (close == std::string::npos) {
        // Without a closing brace the rest of the text is copied unchanged.
        out.append(text, i, std::string::npos);
        break;
      }
      name = text.substr(i + 2, close - i - 2);
      next = close + 1;
    } else {
      next = i + 1;
      while (next < text.size() && (std::isalnum(static_cast<unsigned char>(text[next])) || text[next] == '_')) ++next;
      name = text.substr(i + 1, next - i - 1);
      if (name.empty()) {
        // No name follows, as in "$-": the "$" is kept and scanning goes on with the next
        // character.
        out.push_back(text[i++]);
        continue;
      }
    }
    // An unset variable expands to nothing. The value goes straight to the output, so a "$" inside
    // it is not expanded again.
    if (const char* value = std::getenv(name.c_str())) out += value;
    i = next;
  }
  return out;
}

Result<std::shared_ptr<Server>> Server::New(const Context& ctx, log::FactoryPtr logs, option::ClashAPIOptions options,
                                            Deps deps) {
  std::shared_ptr<Server> server(new Server());
  server->ctx_ = ctx;
  server->logs_ = logs;
  server->logger_ = logs->NewLogger("clash-api");
  server->dns_router_ = service::FromContext<adapter::DNSRouter>(ctx);
  if (deps.traffic) {
    server->traffic_ = deps.traffic;
  } else {
    server->manager_ = std::make_shared<trafficontrol::Manager>();
    server->traffic_ = NewManagerSource(server->manager_, service::FromContext<adapter::OutboundManager>(ctx));
  }
  server->listen_address_ = options.external_controller;
  server->secret_ = options.secret;
  server->mode_list_ = options.ModeList;

  // Set before the first early return below, because the destructor calls Close, which uses
  // history_ without a null check.
  server->history_ = service::FromContext<URLTestHistoryStorage>(ctx);
  if (!server->history_) server->history_ = std::make_shared<clashapi::HistoryStorage>();

  std::string initial = options.default_mode.empty() ? "Rule" : options.default_mode;
  auto& list = server->mode_list_;
  // The comparison is case-sensitive. With the list [Global] and no default mode, the list becomes
  // [Rule, Global] and the mode starts as Rule.
  if (std::find(list.begin(), list.end(), initial) == list.end()) list.insert(list.begin(), initial);
  server->mode_ = initial;

  // Any of these five fields makes construction fail instead of being silently ignored.
  if (!options.cache_file.empty() || !options.cache_id.empty() || options.store_mode || options.store_selected ||
      options.store_fakeip)
    return Error::New(
        "cache_file and related fields in Clash API is deprecated in quorlane 1.8.0, use experimental.cache_file "
        "instead.");

  server->cors_ = std::make_unique<CrossOrigin>(std::vector<std::string>(options.access_control_allow_origin),
                                                options.access_control_allow_private_network);
  server->AddStreamRoutes();
  server->AddConfigRoutes();
  server->AddProxyRoutes();
  server->AddConnectionRoutes();

  if (!options.external_ui.empty()) {
    std::error_code ec;
    // Made absolute now, so a later change of the working directory does not move the dashboard.
    // If that fails, the expanded text is used as it is.
    auto path = std::filesystem::absolute(ExpandEnvironment(options.external_ui), ec);
    server->external_ui_ = ec ? ExpandEnvironment(options.external_ui) : path.lexically_normal().string();
  }
  server->external_ui_download_url_ = options.external_ui_download_url;
  server->external_ui_download_detour_ = options.external_ui_download_detour;
  server->AddDashboardRoutes();
  return server;
}

Result<std::shared_ptr<adapter::ClashServer>> NewServer(const Context& ctx, log::FactoryPtr logs,
                                                        option::ClashAPIOptions options) {
  QL_ASSIGN_OR_RETURN(auto server, Server::New(ctx, std::move(logs), std::move(options)));
  return std::shared_ptr<adapter::ClashServer>(std::move(server));
}

// Close therefore runs again on a server that was already closed, so its steps must bear
// repeating.
Server::~Server() { (void)Close(); }

void Server::AddStreamRoutes() {
  auto json_reply = [](nlohmann::ordered_json body) {
    // The coroutine reads body through the closure, not from a copy of its own. That works because
    // the closure lives in routes_, which must outlast the request.
    return [body = std::move(body)](Exchange& exchange) -> asio::awaitable<void> {
      co_await exchange.Reply(JSONResponse(http::status::ok, body.dump()));
    };
  };
  routes_.Add({{"GET"}, "/", true, [this](Exchange& exchange) -> asio::awaitable<void> {
                 // Clients that send a JSON content type get the greeting even when a dashboard is
                 // configured; others are redirected to it.
                 if (external_ui_.empty() || exchange.request()[http::field::content_type] == "application/json") {
                   co_await exchange.Reply(JSONResponse(http::status::ok, R"({"hello":"clash"})"));
                   co_return;
                 }
                 // 11 is Beast's number for HTTP/1.1.
                 Response response{http::status::temporary_redirect, 11};
                 response.set(http::field::location, "/ui/");
                 response.set(http::field::content_type, "text/html; charset=utf-8");
                 response.body() = "<a href=\"/ui/\">Temporary Redirect</a>.\n\n";
                 co_await exchange.Reply(std::move(response));
               }});
  routes_.Add({{"GET"}, "/logs", true, [this](Exchange& exchange) { return ServeLogs(exchange, *logs_); }});
  routes_.Add({{"GET"}, "/traffic", true, [this](Exchange& exchange) { return ServeTraffic(exchange, *traffic_); }});
  nlohmann::ordered_json version{
      {"meta", true}, {"premium", true}, {"version", "quorlane " + std::string(constant::CoreVersion)}};
  routes_.Add({{"GET"}, "/version", true, json_reply(version)});
  routes_.Add({{"GET"}, "/memory", true, [this](Exchange& exchange) { return ServeMemory(exchange, *traffic_); }});
}

asio::awaitable<void> Server::Handle(Exchange& exchange) {
  // When Apply returns true the request ends here with an empty 200, before routing and
  // authentication.
  if (cors_->Apply(exchange)) {
    co_await exchange.Reply(Response{http::status::ok, 11});
    co_return;
  }
  auto match = routes_.Find(exchange);
  switch (match.outcome) {
    case RouteTree::Outcome::kNotFound:
      co_await exchange.Reply(NotFoundPage());
      co_return;
    case RouteTree::Outcome::kMethodNotAllowed:
      co_await exchange.Reply(Response{http::status::method_not_allowed, 11});
      co_return;
    case RouteTree::Outcome::kFound:
      break;
  }
  // Comes after routing because the matched route decides whether authentication applies.
  if (match.route->guarded && !Authenticated(exchange, secret_)) {
    co_await exchange.Reply(ErrorResponse(http::status::unauthorized, "Unauthorized"));
    co_return;
  }
  co_await match.route->handler(exchange);
}

Error Server::Start(adapter::StartStage stage) {
  switch (stage) {
    case adapter::StartStage::kStart:
      if (auto cache = service::FromContext<adapter::CacheFile>(ctx_)) {
        std::string stored = cache->LoadMode();
        if (!stored.empty()) {
          for (const auto& mode : mode_list_) {
            // A saved mode that is no longer in the list is ignored, and the initial mode from New
            // stays.
            if (!EqualFold(mode, stored)) continue;
            std::lock_guard lock(mu_);
            mode_ = stored;
            break;
          }
        }
      }
      return {};
    case adapter::StartStage::kFinishStart:
      // Without an address there is no API, but mode switching and connection tracking still work.
      if (listen_address_.empty()) return {};
      CheckAndDownloadExternalUI();
      return Listen();
    default:
      return {};
  }
}

Error Server::Listen() {
  http_ = std::make_unique<HttpServer>(
      [this](Exchange& exchange) { return Handle(exchange); },
      [logger = logger_](const Error& err) { logger->Error("external controller serve error: ", err.Text()); });
  if (Error err = http_->Listen(listen_address_))
    return Error::Annotated("external controller listen error: " + err.Text(), Join({ErrListen(), err}));
  {
    // Set only once listening has succeeded; ListenEndpoint relies on the flag before it touches
    // http_.
    std::lock_guard lock(mu_);
    listening_ = true;
  }
  logger_->Info("restful api listening at ", EndpointText(http_->LocalEndpoint()));
  auto host = SplitHostPort(listen_address_);
  // An address that cannot be split gives no warning, while an empty host does, since it is not
  // loopback.
  if (secret_.empty() && host.ok() && !IsLoopbackHost(host->first))
    logger_->Warn("external controller at ", EndpointText(http_->LocalEndpoint()),
                  " has no secret: anyone who can reach it can control the core");
  // The callback holds a bare pointer to http_, which is why Close releases this registration
  // before it closes the HTTP server.
  on_core_done_ = ctx_.OnDone([http = http_.get()] { http->StopConnections(); });
  return {};
}

Error Server::Close() {
  on_core_done_.Release();
  if (http_) http_->Close();
  {
    std::lock_guard lock(mu_);
    listening_ = false;
  }
  history_->Close();
  return {};
}

std::optional<asio::ip::tcp::endpoint> Server::ListenEndpoint() const {
  std::lock_guard lock(mu_);
  if (!listening_) return std::nullopt;
  return http_->LocalEndpoint();
}

std::string Server::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void Server::SetModeUpdateHook(ModeUpdateHook hook) {
  std::lock_guard lock(mu_);
  mode_hook_ = std::move(hook);
}

void Server::SetMode(const std::string& mode) {
  const std::string* next = nullptr;
  for (const auto& entry : mode_list_)
    if (entry == mode) next = &entry;
  if (!next)
    for (const auto& entry : mode_list_)
      if (EqualFold(entry, mode)) {
        next = &entry;
        break;
      }
  if (!next) return;
  ModeUpdateHook hook;
  {
    std::lock_guard lock(mu_);
    if (mode_ == *next) return;
    mode_ = *next;
    // Copied under the lock but called after it is released, so code reached from the hook can
    // call Mode() without deadlocking on mu_.
    hook = mode_hook_;
  }
  if (hook) hook->Offer(std::monostate{});
  // Runs after mode_ has changed, so lookups that refill the cache already see the new mode.
  if (dns_router_) dns_router_->ClearCache();
  if (auto cache = service::FromContext<adapter::CacheFile>(ctx_))
    if (Error err = cache->StoreMode(*next)) logger_->Error(Wrap("save mode", err).Text());
  logger_->Info("updated mode: ", *next);
}

network::ConnPtr Server::RoutedConnection(const Context&, network::ConnPtr conn,
                                          std::shared_ptr<adapter::InboundContext> metadata, adapter::RulePtr rule,
                                          std::shared_ptr<adapter::Outbound> outbound) {
  // The caller must go on with the returned connection, as ownership of the original passes to the
  // traffic source.
  return traffic_->Track(std::move(conn), std::move(metadata), std::move(rule), std::move(outbound));
}

network::PacketConnPtr Server::RoutedPacketConnection(const Context&, network::PacketConnPtr conn,
                                                      std::shared_ptr<adapter::InboundContext> metadata,
                                                      adapter::RulePtr rule,
                                                      std::shared_ptr<adapter::Outbound> outbound) {
  return traffic_->TrackPacket(std::move(conn), std::move(metadata), std::move(rule), std::move(outbound));
}

}  // namespace quorlane::clashapi
