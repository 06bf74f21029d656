// The JSON forms of a tracked connection and of a snapshot, as the
// controller serves them. Keys are written in byte order of their names.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/experimental/clashapi/trafficontrol/manager.h"

namespace quorlane::trafficontrol {

// How a matched rule reads, as the match log lines write it: its text
// form, " => " and its action's text form; "final" when no rule matched.
std::string RuleText(const adapter::RulePtr& rule);

// RFC 3339 in local time with up to nine fractional digits, trailing
// zeros dropped, and "Z" at offset zero.
std::string FormatTime(std::chrono::system_clock::time_point time);

// The owner of a connection as shown: the process path (else the first
// package name) with the user name or id in parentheses, else the id.
std::string OwnerText(const adapter::InboundContext& metadata);

nlohmann::ordered_json TrackerMetadataJSON(const TrackerMetadata& record);
nlohmann::ordered_json SnapshotJSON(const Snapshot& snapshot);

}  // namespace quorlane::trafficontrol
