#include "core/experimental/clashapi/trafficontrol/json.h"

#include <fmt/format.h>

#include <ctime>

#include "core/adapter/rule.h"

namespace quorlane::trafficontrol {

namespace {

std::string AddressText(const network::Socksaddr& addr) { return addr.IsIP() ? network::AddrText(addr.Addr()) : ""; }

}  // namespace

std::string RuleText(const adapter::RulePtr& rule) {
  if (!rule) return "final";
  auto action = rule->Action();
  return rule->String() + " => " + (action ? action->String() : std::string());
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto secs = floor<seconds>(time);
  auto nanos = duration_cast<nanoseconds>(time - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&t, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos > 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

std::string OwnerText(const adapter::InboundContext& metadata) {
  const auto& owner = metadata.process_info;
  if (!owner) return "";
  std::string text = owner->process_path;
  if (text.empty() && !owner->android_package_names.empty()) text = owner->android_package_names.front();
  if (!text.empty()) {
    if (!owner->user_name.empty()) return text + " (" + owner->user_name + ")";
    if (owner->user_id != -1) return text + " (" + std::to_string(owner->user_id) + ")";
    return text;
  }
  return owner->user_id != -1 ? std::to_string(owner->user_id) : "";
}

nlohmann::ordered_json TrackerMetadataJSON(const TrackerMetadata& record) {
  const auto& m = record.metadata;
  std::string host = !m.domain.empty() ? m.domain : (m.destination.IsFqdn() ? m.destination.Fqdn() : "");
  std::string type = m.inbound.empty() ? m.inbound_type : m.inbound_type + "/" + m.inbound;
  nlohmann::ordered_json metadata = {
      {"destinationIP", AddressText(m.destination)},
      {"destinationPort", std::to_string(m.destination.Port())},
      {"dnsMode", "normal"},
      {"host", host},
      {"network", m.network},
      {"processPath", OwnerText(m)},
      {"sourceIP", AddressText(m.source)},
      {"sourcePort", std::to_string(m.source.Port())},
      {"type", type},
  };
  nlohmann::ordered_json out;
  out["chains"] = record.chain.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(record.chain);
  out["download"] = record.download ? record.download->load(std::memory_order_relaxed) : 0;
  out["id"] = UUIDString(record.id);
  out["metadata"] = std::move(metadata);
  out["rule"] = RuleText(record.rule);
  out["rulePayload"] = "";
  out["start"] = FormatTime(record.created_at);
  out["upload"] = record.upload ? record.upload->load(std::memory_order_relaxed) : 0;
  return out;
}

nlohmann::ordered_json SnapshotJSON(const Snapshot& snapshot) {
  nlohmann::ordered_json connections = nlohmann::ordered_json::array();
  for (const auto& tracker : snapshot.connections) connections.push_back(TrackerMetadataJSON(tracker->Metadata()));
  nlohmann::ordered_json out;
  out["connections"] = std::move(connections);
  out["downloadTotal"] = snapshot.download;
  out["memory"] = snapshot.memory;
  out["uploadTotal"] = snapshot.upload;
  return out;
}

}  // namespace quorlane::trafficontrol
