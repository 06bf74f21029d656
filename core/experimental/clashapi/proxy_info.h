// How the controller describes outbounds to dashboards, and how a
// "{name}" path segment finds one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/adapter/outbound.h"
#include "core/common/context.h"
#include "core/experimental/clashapi/history.h"

namespace quorlane::clashapi {

// The outbound, then the endpoint, with `tag`; null when none has it.
std::shared_ptr<adapter::Outbound> FindProxy(const Context& ctx, const std::string& tag);

// "type", "name", "udp", "history", and for a group "now" and "all".
nlohmann::ordered_json ProxyInfo(const adapter::Outbound& outbound, URLTestHistoryStorage& history);

// {"proxies": {"GLOBAL": ..., tag: info, ...}} over every outbound and
// endpoint.
nlohmann::ordered_json AllProxies(const Context& ctx, URLTestHistoryStorage& history);

}  // namespace quorlane::clashapi
