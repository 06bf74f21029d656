/*
 * Turns outbounds and endpoints into the JSON that dashboards read. AllProxies gathers both kinds
 * into one list, builds a synthetic "GLOBAL" group from it, then calls ProxyInfo for each entry.
 * FindProxy does the reverse lookup, from a tag to an object. The managers come from the context,
 * and a missing one simply contributes nothing.
 */
#include "core/experimental/clashapi/proxy_info.h"

#include <algorithm>

#include "core/adapter/endpoint.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/outbound_tag.h"
#include "core/common/service/registry.h"
#include "core/constant/proxy.h"
#include "core/experimental/clashapi/trafficontrol/json.h"

namespace quorlane::clashapi {

std::shared_ptr<adapter::Outbound> FindProxy(const Context& ctx, const std::string& tag) {
  if (auto outbounds = service::FromContext<adapter::OutboundManager>(ctx))
    if (auto found = outbounds->Outbound(tag)) return found;
  if (auto endpoints = service::FromContext<adapter::EndpointManager>(ctx))
    if (auto found = endpoints->Get(tag)) return found;
  return nullptr;
}

nlohmann::ordered_json ProxyInfo(const adapter::Outbound& outbound, URLTestHistoryStorage& history) {
  nlohmann::ordered_json info;
  std::string type = outbound.Type();
  // "block" is the one type named here; the other types take their display name from
  // ProxyDisplayName.
  info["type"] = type == "block" ? std::string("Reject") : constant::ProxyDisplayName(type);
  info["name"] = outbound.Tag();
  auto networks = outbound.Network();
  info["udp"] = std::find(networks.begin(), networks.end(), "udp") != networks.end();
  auto results = nlohmann::ordered_json::array();
  // The array holds at most one result, and stays empty when no test is stored. The lookup key
  // comes from OutboundTag, not directly from Tag().
  if (auto stored = history.LoadURLTestHistory(adapter::OutboundTag(outbound)))
    results.push_back({{"time", trafficontrol::FormatTime(stored->time)}, {"delay", stored->delay}});
  info["history"] = std::move(results);
  if (auto group = dynamic_cast<const adapter::OutboundGroup*>(&outbound)) {
    info["now"] = group->Now();
    info["all"] = group->All();
  }
  return info;
}

nlohmann::ordered_json AllProxies(const Context& ctx, URLTestHistoryStorage& history) {
  std::vector<std::shared_ptr<adapter::Outbound>> proxies;
  std::string default_tag;
  if (auto outbounds = service::FromContext<adapter::OutboundManager>(ctx)) {
    for (auto& outbound : outbounds->Outbounds()) proxies.push_back(outbound);
    if (auto chosen = outbounds->Default()) default_tag = chosen->Tag();
  }
  if (auto endpoints = service::FromContext<adapter::EndpointManager>(ctx))
    for (auto& endpoint : endpoints->Endpoints()) proxies.push_back(endpoint);
  // Must run before the loops below, which dereference every entry and use its tag as a JSON key.
  std::erase_if(proxies, [](const auto& proxy) { return !proxy || proxy->Tag().empty(); });

  std::vector<std::string> all;
  for (const auto& proxy : proxies) {
    std::string type = proxy->Type();
    // These types are left out of GLOBAL's "all" only; they still get their own entry below.
    if (type == "dns" || type == "block" || type == "direct") continue;
    all.push_back(proxy->Tag());
  }
  // Moves the default to the front and keeps the others in order: [a, b, c] with default c becomes
  // [c, a, b]. A default that was filtered out, such as a direct outbound, leaves the order alone.
  if (auto it = std::find(all.begin(), all.end(), default_tag); it != all.end()) std::rotate(all.begin(), it, it + 1);

  // ordered_json keeps insertion order, so GLOBAL comes first.
  nlohmann::ordered_json listed;
  listed["GLOBAL"] = nlohmann::ordered_json{{"all", all},
                                            {"history", nlohmann::ordered_json::array()},
                                            {"name", "GLOBAL"},
                                            {"now", default_tag},
                                            {"type", "Fallback"},
                                            {"udp", true}};
  for (const auto& proxy : proxies) listed[proxy->Tag()] = ProxyInfo(*proxy, history);
  return nlohmann::ordered_json{{"proxies", std::move(listed)}};
}

}  // namespace quorlane::clashapi
