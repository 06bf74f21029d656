/*
 * Turns the replies collected by the ctl commands into aligned text, without calls or output of
 * its own. Each formatter builds one string that the caller prints, so a layout change here
 * affects nothing but the text. The functions share no state, but FormatLocalTime depends on the
 * time zone of the process.
 */
#include "helper/ctl_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "core/common/quote.h"

namespace corvane::ctl {
namespace {

const char* Bool(bool value) { return value ? "true" : "false"; }

// Separated by spaces, without quotes: two tags give "[a b]", none gives "[]".
std::string TagList(const google::protobuf::RepeatedPtrField<std::string>& tags) {
  std::string out = "[";
  for (int i = 0; i < tags.size(); ++i) {
    if (i) out += ' ';
    out += tags[i];
  }
  return out + "]";
}

}  // namespace

std::string FormatLocalTime(int64_t unix_ms) {
  // The milliseconds are cut off, not rounded: 1999 becomes second 1.
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(text) + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken first, so that the divisions work on a positive number: -12600 gives 3 hours
  // and 1800 / 60 = 30 minutes, printed as "-03:30".
  offset = std::labs(offset);
  return fmt::format("{}{}{:02}:{:02}", text, sign, offset / 3600, offset % 3600 / 60);
}

std::string FormatStatus(const StatusReport& report) {
  std::string out = "service: " + daemon::ServiceStatus::Type_Name(report.service.status());
  if (!report.service.errormessage().empty()) out += " (" + report.service.errormessage() + ")";
  out += "\n";
  if (report.system_proxy)
    out += fmt::format("system proxy: available={} enabled={}\n", Bool(report.system_proxy->available()),
                       Bool(report.system_proxy->enabled()));
  if (report.started_at_ms > 0) out += "started at: " + FormatLocalTime(report.started_at_ms) + "\n";
  if (const auto& s = report.settings) {
    out += fmt::format("auto-connect: {}\n", Bool(s->auto_connect()));
    out += fmt::format("core running: {}\n", Bool(s->core_running()));
    out += fmt::format("gateway refused: {}\n", Bool(s->gateway_refused()));
    out += fmt::format("mode: {} (tun available: {})\n", s->mode(), Bool(s->tun_available()));
    out += fmt::format("stored gateways: {} (selected {})\n", TagList(s->gateway_tags()), quorlane::Quote(s->selected()));
  }
  return out;
}

std::string FormatGroups(const daemon::Groups& groups) {
  std::string out;
  for (const auto& group : groups.group()) {
    out += fmt::format("{} ({}) selected={}\n", group.tag(), group.type(), group.selected());
    for (const auto& item : group.items()) {
      // A delay of 0 counts as not measured and leaves the column out.
      std::string delay = item.urltestdelay() > 0 ? fmt::format("  {}ms", item.urltestdelay()) : "";
      out += fmt::format("  {} {:<24} {}{}\n", item.tag() == group.selected() ? "*" : " ", item.tag(), item.type(),
                         delay);
    }
  }
  return out;
}

std::string FormatConnections(const daemon::ConnectionEvents& events) {
  std::string out = fmt::format("{:<40} {:<8} {:<12} {}\n", "HOST", "NETWORK", "OUTBOUND", "RULE");
  bool any = false;
  for (const auto& event : events.events()) {
    // Events without connection data and connections with a closing time are skipped; if that
    // leaves none, the closing note is printed under the header.
    if (!event.has_connection() || event.connection().closedat() != 0) continue;
    const auto& c = event.connection();
    std::string host = c.domain().empty() ? c.destination() : c.domain();
    // Shortened to 36 + 3 = 39 bytes to fit the 40 wide column; a host of 39 stays whole.
    if (host.size() >= 40) host = host.substr(0, 36) + "...";
    out += fmt::format("{:<40} {:<8} {:<12} {}\n", host, c.network(), c.outbound(),
                       c.rule().empty() ? "(final)" : c.rule());
    any = true;
  }
  if (!any) out += "(no open connections)\n";
  return out;
}

std::string FormatLatency(const tamrik::LatencyReport& report) {
  std::vector<const tamrik::GatewayLatency*> entries;
  for (const auto& entry : report.gateways()) entries.push_back(&entry);
  if (entries.empty()) return "no gateway answered\n";
  // Gateways with equal delay keep the order of the report. Only pointers are sorted, and they
  // stay valid because the report outlives this call.
  std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->delay_ms() < b->delay_ms(); });
  std::string out;
  for (const auto* entry : entries) out += fmt::format("{:<12} {:>4} ms\n", entry->tag(), entry->delay_ms());
  return out;
}

}  // namespace corvane::ctl
