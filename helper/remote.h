// Additions that come from the subscription service rather than from the
// template: per-gateway outbound patches and the routing settings that
// become rules of the rendered configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/common/result.h"
#include "helper/gateway_record.h"
#include "helper/json_text.h"

namespace corvane {

inline constexpr size_t kMaxPatchBytes = 16384;
inline constexpr size_t kMaxRoutingEntries = 2000;
inline constexpr size_t kMaxMarkers = 20;

// The API host name that the shipped templates name in their API rule.
std::string_view BuiltinApiHost();

// The patch object, none for a blank text (or "null"), or the reason the
// patch is refused.
quorlane::Result<std::optional<nlohmann::json>> ParseOutboundPatch(std::string_view text);

// Refuses any member, at any depth, whose key ends with "_path".
quorlane::Error NoPathKeys(const nlohmann::json& value, const std::string& prefix);

// JSON Merge Patch: null members remove, objects merge, anything else
// (lists too) replaces.
nlohmann::json MergePatch(const nlohmann::json& target, const nlohmann::json& patch);

// Checks the routing and health settings; none passes.
quorlane::Error ValidateRemote(const RemoteConfig* remote);

// Writes the routing settings into the "dns" and "route" rules of the
// document; `api_host` is the name the template's API rule already holds.
quorlane::Error ApplyRouting(jsontext::RawObject& doc, const RemoteConfig* remote, std::string_view api_host);

}  // namespace corvane
