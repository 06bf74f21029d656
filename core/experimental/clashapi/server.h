// The controller: holds the clash mode and its list, tracks every routed
// connection, keeps the URL-test results, and, given an address, serves
// the HTTP and WebSocket API that web dashboards speak.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/adapter/clash_server.h"
#include "core/adapter/dns.h"
#include "core/common/context.h"
#include "core/common/observable/observable.h"
#include "core/experimental/clashapi/cors.h"
#include "core/experimental/clashapi/history.h"
#include "core/experimental/clashapi/http_server.h"
#include "core/experimental/clashapi/route_tree.h"
#include "core/experimental/clashapi/shared_snapshot.h"
#include "core/experimental/clashapi/traffic.h"
#include "core/log/factory.h"
#include "core/option/options.h"

namespace quorlane::clashapi {

// Told, without waiting, of every change of the mode.
using ModeUpdateHook = std::shared_ptr<observable::EventSubscriber<std::monostate>>;

class Server final : public adapter::ClashServer {
 public:
  // What the server takes from outside besides the context; tests replace it.
  struct Deps {
    std::shared_ptr<TrafficSource> traffic;  // default: over the server's own tracker
  };

  static Result<std::shared_ptr<Server>> New(const Context& ctx, log::FactoryPtr logs, option::ClashAPIOptions options,
                                             Deps deps = {});
  ~Server() override;

  // ClashServer
  quorlane::Error Close() override;
  quorlane::Error Start(adapter::StartStage stage) override;
  std::string Mode() const override;
  network::ConnPtr RoutedConnection(const Context& ctx, network::ConnPtr conn,
                                    std::shared_ptr<adapter::InboundContext> metadata, adapter::RulePtr rule,
                                    std::shared_ptr<adapter::Outbound> outbound) override;
  network::PacketConnPtr RoutedPacketConnection(const Context& ctx, network::PacketConnPtr conn,
                                                std::shared_ptr<adapter::InboundContext> metadata,
                                                adapter::RulePtr rule,
                                                std::shared_ptr<adapter::Outbound> outbound) override;

  std::shared_ptr<URLTestHistoryStorage> HistoryStorage() const { return history_; }
  const std::vector<std::string>& ModeList() const { return mode_list_; }
  void SetModeUpdateHook(ModeUpdateHook hook);
  // Switches to the list's entry that equals `mode` (exactly, else
  // ignoring case); a mode outside the list, or the current one, changes
  // nothing.
  void SetMode(const std::string& mode);
  // The connection tracker; null when a test gave its own traffic source.
  trafficontrol::ManagerPtr TrafficManager() const { return manager_; }

  // The route tree; the resource routes are added to it before start.
  RouteTree& Routes() { return routes_; }
  // The listener's address once the API listens.
  std::optional<boost::asio::ip::tcp::endpoint> ListenEndpoint() const;

 private:
  Server() = default;
  void AddStreamRoutes();
  void AddConfigRoutes();
  void AddProxyRoutes();
  void AddConnectionRoutes();
  // The outbound or endpoint the "{name}" parameter names, or null.
  std::shared_ptr<adapter::Outbound> NamedProxy(Exchange& exchange) const;
  Response SelectMember(adapter::Outbound& proxy, const std::string& body);
  boost::asio::awaitable<void> ProxyDelay(Exchange& exchange);
  boost::asio::awaitable<void> GroupDelay(Exchange& exchange);
  boost::asio::awaitable<void> DNSQuery(Exchange& exchange);
  void AddDashboardRoutes();
  boost::asio::awaitable<void> ServeDashboard(Exchange& exchange);
  boost::asio::awaitable<void> UpgradeDashboard(Exchange& exchange);
  // Fills an empty or missing dashboard directory; failures are logged.
  void CheckAndDownloadExternalUI();
  // Downloads the dashboard archive and installs it; one at a time.
  quorlane::Error DownloadExternalUI();
  // The tracker's snapshot; without a tracker, the totals and no connections.
  trafficontrol::Snapshot TakeSnapshot() const;
  boost::asio::awaitable<void> Handle(Exchange& exchange);
  quorlane::Error Listen();

  Context ctx_;
  log::FactoryPtr logs_;
  log::ContextLoggerPtr logger_;
  std::shared_ptr<adapter::DNSRouter> dns_router_;
  trafficontrol::ManagerPtr manager_;
  std::shared_ptr<TrafficSource> traffic_;
  std::shared_ptr<URLTestHistoryStorage> history_;
  std::string listen_address_;
  std::string secret_;
  std::string external_ui_;
  std::string external_ui_download_url_;
  std::string external_ui_download_detour_;
  std::mutex ui_mu_;
  std::vector<std::string> mode_list_;
  std::unique_ptr<CrossOrigin> cors_;
  RouteTree routes_;
  std::unique_ptr<HttpServer> http_;
  Context::Registration on_core_done_;

  SharedSnapshot snapshots_;  // what the connection streams send

  mutable std::mutex mu_;
  std::string mode_;
  ModeUpdateHook mode_hook_;
  bool listening_ = false;
};

// The constructor the core instance calls.
Result<std::shared_ptr<adapter::ClashServer>> NewServer(const Context& ctx, log::FactoryPtr logs,
                                                        option::ClashAPIOptions options);

// True for "localhost" and loopback addresses; an empty host means every
// interface.
bool IsLoopbackHost(const std::string& host);

// Expands $NAME and ${NAME} from the environment.
std::string ExpandEnvironment(const std::string& text);

}  // namespace quorlane::clashapi
