// What `corvane-helper ctl` prints for the helper's reports: pure
// functions from the replies to text, so that the layout can be checked
// without a helper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/started_service.pb.h"
#include "tkproto/tamrik.pb.h"

namespace corvane::ctl {

// The parts of the status report; an unset part is left out.
struct StatusReport {
  daemon::ServiceStatus service;
  std::optional<daemon::SystemProxyStatus> system_proxy;
  int64_t started_at_ms = 0;  // shown only when above 0
  std::optional<tamrik::Settings> settings;
};
std::string FormatStatus(const StatusReport& report);
// Milliseconds since the Unix epoch in local time, RFC 3339 to the second.
std::string FormatLocalTime(int64_t unix_ms);

// The group list; empty when there is no group (the caller then prints
// the hint of kNoGroups on the error stream).
std::string FormatGroups(const daemon::Groups& groups);
inline constexpr const char kNoGroups[] =
    "no outbound groups reported (a selector with fewer than 2 members is hidden upstream)\n";

// The open connections of the first snapshot.
std::string FormatConnections(const daemon::ConnectionEvents& events);

// The gateways by delay, smallest first.
std::string FormatLatency(const tamrik::LatencyReport& report);

}  // namespace corvane::ctl
