// The controller's route tree: paths made of literal segments and
// "{name}" parameters, each with the methods it serves. A path that no
// route has is not found; a known path asked with another method is a
// method not allowed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/experimental/clashapi/exchange.h"

namespace quorlane::clashapi {

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

struct Route {
  std::vector<std::string> methods;
  std::string pattern;  // "/proxies/{name}/delay"; a trailing "/*" matches every path below
  bool guarded = true;  // behind authentication
  Handler handler;
};

class RouteTree {
 public:
  void Add(Route route) { routes_.push_back(std::move(route)); }

  enum class Outcome { kFound, kNotFound, kMethodNotAllowed };
  struct Match {
    Outcome outcome = Outcome::kNotFound;
    const Route* route = nullptr;
  };
  // Fills the exchange's path parameters on a match.
  Match Find(Exchange& exchange) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace quorlane::clashapi
