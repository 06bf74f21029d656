/*
 * Finds the route for a request by comparing path segments one by one. Find splits the target
 * once, then tries the routes in the order they were added, so the first one that fits both path
 * and method wins. Matches does the comparison and collects the parameters.
 */
#include "core/experimental/clashapi/route_tree.h"

#include <algorithm>
#include <map>
#include <string_view>

#include <boost/url/decode_view.hpp>

namespace quorlane::clashapi {
namespace {

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  // A target without a leading slash gives no segments, whereas "/" gives one empty segment and
  // "/a/" gives "a" and "".
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string Decoded(std::string_view segment) {
  auto view = boost::urls::make_pct_string_view(segment);
  if (!view) return std::string(segment);
  return std::string(view->decode());
}

// Literal segments compare decoded; parameters keep the raw segment.
bool Matches(const std::string& pattern, const std::vector<std::string_view>& segments,
             std::map<std::string, std::string>& params) {
  auto wanted = Split(pattern);
  bool subtree = !wanted.empty() && wanted.back() == "*";
  if (subtree) wanted.pop_back();
  if (subtree ? segments.size() < wanted.size() : segments.size() != wanted.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < wanted.size(); ++i) {
    std::string_view want = wanted[i];
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      // A parameter needs text, so "/proxies/" does not match "/proxies/{name}".
      if (segments[i].empty()) return false;
      found.emplace(std::string(want.substr(1, want.size() - 2)), std::string(segments[i]));
    } else if (Decoded(segments[i]) != want) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

}  // namespace

RouteTree::Match RouteTree::Find(Exchange& exchange) const {
  std::string_view target = exchange.request().target();
  auto segments = Split(target.substr(0, target.find('?')));
  std::string method(exchange.request().method_string());
  Match match;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!Matches(route.pattern, segments, params)) continue;
    if (std::find(route.methods.begin(), route.methods.end(), method) == route.methods.end()) {
      // Remembered but not final, as a later route may serve the same path with this method.
      match.outcome = Outcome::kMethodNotAllowed;
      continue;
    }
    exchange.Params() = std::move(params);
    // Points into routes_, so adding a route while a match is in use could leave it dangling.
    return {Outcome::kFound, &route};
  }
  return match;
}

}  // namespace quorlane::clashapi
