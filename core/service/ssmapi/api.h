// The HTTP routes of one managed inbound, mounted below its server path.
#pragma once

#include <memory>
#include <string>

#include "core/adapter/registries.h"
#include "core/experimental/clashapi/route_tree.h"
#include "core/service/ssmapi/traffic.h"
#include "core/service/ssmapi/user.h"

namespace quorlane::ssmapi {

class APIServer {
 public:
  APIServer(adapter::LoggerPtr logger, std::shared_ptr<TrafficManager> traffic, std::shared_ptr<UserManager> user)
      : logger_(std::move(logger)), traffic_(std::move(traffic)), user_(std::move(user)) {}

  // Adds the routes below `path` + "/server/v1".
  void Mount(clashapi::RouteTree& routes, const std::string& path);

 private:
  using Exchange = clashapi::Exchange;
  void LogRequest(Exchange& exchange) const;
  boost::asio::awaitable<void> User(Exchange& exchange);
  boost::asio::awaitable<void> Stats(Exchange& exchange);

  adapter::LoggerPtr logger_;
  std::shared_ptr<TrafficManager> traffic_;
  std::shared_ptr<UserManager> user_;
};

// The JSON form of a user; the key is left out when empty.
std::string UserJSON(const UserObject& user);

}  // namespace quorlane::ssmapi
