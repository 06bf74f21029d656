/*
 * Turns tracker records and snapshots into JSON by appending literal pieces and escaped values to
 * one growing string. A snapshot writes its records one by one, each drawing on the helpers for
 * times, addresses, ids and owners, and on a per-writer list of rule texts. Because keys and
 * punctuation are written by hand, a new field must bring its own comma and be put at its sorted
 * place. The plain text functions share the same helpers, so both forms read alike.
 */
#include "core/experimental/clashapi/trafficontrol/json.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>

#include "core/adapter/rule.h"
#include "core/common/json/text.h"

namespace quorlane::trafficontrol {

namespace {

// More distinct rules than this and the writer starts its list afresh.
constexpr size_t kRuleTextsKept = 256;

void AppendTime(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the fraction positive before 1970 too: half a second
  // before the epoch gives second -1 and 500000000 nanoseconds.
  auto secs = floor<seconds>(time);
  auto nanos = duration_cast<nanoseconds>(time - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&t, &local);
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec);
  // Padding to nine digits keeps leading zeros: 5 ms is 5000000, written as 005000000 and trimmed
  // to .005. The trimming must stop, as a value above zero has a nonzero digit.
  if (nanos > 0) {
    char fraction[16];
    auto end = fmt::format_to(fraction, "{:09}", nanos);
    while (end[-1] == '0') --end;
    out.push_back('.');
    out.append(fraction, end);
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is taken first so that the divisions work on a positive offset: -12600 seconds
  // becomes -03:30.
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  fmt::format_to(it, "{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

// The address of `addr` as a JSON string, "" when it holds none.
void AppendAddress(std::string& out, const network::Socksaddr& addr) {
  out.push_back('"');
  if (addr.IsIP()) {
    const auto& ip = addr.Addr();
    // Large enough for either family with its terminator, so inet_ntop does not run out of room
    // and return null to the append.
    char text[INET6_ADDRSTRLEN];
    if (ip.is_v4()) {
      auto bytes = ip.to_v4().to_bytes();
      out.append(inet_ntop(AF_INET, bytes.data(), text, sizeof text));
    } else if (ip.to_v6().scope_id() == 0) {
      auto bytes = ip.to_v6().to_bytes();
      out.append(inet_ntop(AF_INET6, bytes.data(), text, sizeof text));
    } else {
      out.append(network::AddrText(ip));  // with its zone
    }
  }
  out.push_back('"');
}

void AppendPort(std::string& out, uint16_t port) {
  out.push_back('"');
  json::AppendUint(out, port);
  out.push_back('"');
}

void AppendUUID(std::string& out, const UUID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < id.size(); ++i) {
    // Dashes before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0f]);
  }
  out.push_back('"');
}

// Writes the owner text of OwnerText, each name through `put`.
template <typename Put>
void AppendOwner(std::string& out, const adapter::InboundContext& metadata, Put put) {
  // With path /usr/bin/curl, no user name and id 1000 the text is "/usr/bin/curl (1000)". Without
  // a path or package the id stands alone and a user name is not shown; an id of -1 counts as
  // unknown and is left out.
  const auto& owner = metadata.Identity().process_info;
  if (!owner) return;
  std::string_view text = owner->process_path;
  if (text.empty() && !owner->android_package_names.empty()) text = owner->android_package_names.front();
  if (text.empty()) {
    if (owner->user_id != -1) json::AppendInt(out, owner->user_id);
    return;
  }
  put(out, text);
  if (owner->user_name.empty() && owner->user_id == -1) return;
  out.append(" (");
  if (!owner->user_name.empty())
    put(out, owner->user_name);
  else
    json::AppendInt(out, owner->user_id);
  out.push_back(')');
}

// A missing counter reads as zero. Relaxed loads suffice because each count stands by itself;
// upload and download may be from slightly different moments.
int64_t Load(const Counter& counter) { return counter ? counter->load(std::memory_order_relaxed) : 0; }

}  // namespace

// A rule without an action still gets the arrow, with nothing after it.
std::string RuleText(const adapter::RulePtr& rule) {
  if (!rule) return "final";
  auto action = rule->Action();
  return rule->String() + " => " + (action ? action->String() : std::string());
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
  std::string out;
  AppendTime(out, time);
  return out;
}

std::string OwnerText(const adapter::InboundContext& metadata) {
  std::string out;
  AppendOwner(out, metadata, [](std::string& to, std::string_view text) { to.append(text); });
  return out;
}

// The returned reference holds only until the next call, which may clear the list or move its
// entries. A null rule is kept like the others, with the text "final".
const std::string& SnapshotWriter::RuleTextOf(const adapter::RulePtr& rule) {
  // Holding the rule keeps its address from naming another one later.
  auto known = std::find_if(rules_.begin(), rules_.end(), [&](const auto& entry) { return entry.first == rule; });
  if (known != rules_.end()) return known->second;
  if (rules_.size() >= kRuleTextsKept) rules_.clear();
  return rules_.emplace_back(rule, RuleText(rule)).second;
}

// Appends one complete object and leaves what is already in `out` alone. `record.metadata` must
// not be null.
void SnapshotWriter::AppendRecord(std::string& out, const TrackerMetadata& record) {
  const auto& m = *record.metadata;
  out.append("{\"chains\":");
  // An empty chain is written as null, not as an empty array.
  if (record.chain.empty()) {
    out.append("null");
  } else {
    out.push_back('[');
    for (size_t i = 0; i < record.chain.size(); ++i) {
      if (i) out.push_back(',');
      json::AppendString(out, record.chain[i]);
    }
    out.push_back(']');
  }
  out.append(",\"download\":");
  json::AppendInt(out, Load(record.download));
  out.append(",\"id\":");
  AppendUUID(out, record.id);
  out.append(",\"metadata\":{\"destinationIP\":");
  AppendAddress(out, m.destination);
  out.append(",\"destinationPort\":");
  AppendPort(out, m.destination.Port());
  out.append(",\"dnsMode\":\"normal\",\"host\":");
  // The domain comes first, then a destination given by name. In that second case destinationIP
  // above is empty, so the name appears only here.
  if (!m.domain.empty())
    json::AppendString(out, m.domain);
  else if (m.destination.IsFqdn())
    json::AppendString(out, m.destination.Fqdn());
  else
    out.append("\"\"");
  out.append(",\"network\":");
  json::AppendString(out, constant::NetworkName(m.Identity().network));
  // The quotes are written here because the owner text is made of several pieces, each escaped
  // without quotes of its own.
  out.append(",\"processPath\":\"");
  AppendOwner(out, m, json::AppendEscaped);
  out.push_back('"');
  out.append(",\"sourceIP\":");
  AppendAddress(out, m.Identity().source);
  out.append(",\"sourcePort\":");
  AppendPort(out, m.Identity().source.Port());
  out.append(",\"type\":\"");
  json::AppendEscaped(out, m.Identity().inbound_type);
  // An inbound named "in" of type "tun" reads "tun/in"; without a name there is no slash.
  if (!m.Identity().inbound.empty()) {
    out.push_back('/');
    json::AppendEscaped(out, m.Identity().inbound);
  }
  out.push_back('"');
  out.append("},\"rule\":");
  json::AppendString(out, RuleTextOf(record.rule));
  out.append(",\"rulePayload\":\"\",\"start\":\"");
  AppendTime(out, record.created_at);
  out.append("\",\"upload\":");
  json::AppendInt(out, Load(record.upload));
  out.push_back('}');
}

// The totals were fixed when the snapshot was taken, but each record's counters are read now, so
// the records need not add up to the totals.
void SnapshotWriter::AppendSnapshot(std::string& out, const Snapshot& snapshot) {
  out.append("{\"connections\":[");
  for (size_t i = 0; i < snapshot.connections.size(); ++i) {
    if (i) out.push_back(',');
    AppendRecord(out, snapshot.connections[i]->Metadata());
  }
  out.append("],\"downloadTotal\":");
  json::AppendInt(out, snapshot.download);
  out.append(",\"memory\":");
  json::AppendUint(out, snapshot.memory);
  out.append(",\"uploadTotal\":");
  json::AppendInt(out, snapshot.upload);
  out.push_back('}');
}

// A fresh writer knows no rule texts, so each call builds them again; repeated output is cheaper
// through a writer that is kept.
std::string TrackerMetadataText(const TrackerMetadata& record) {
  std::string out;
  SnapshotWriter().AppendRecord(out, record);
  return out;
}

std::string SnapshotText(const Snapshot& snapshot) {
  std::string out;
  SnapshotWriter().AppendSnapshot(out, snapshot);
  return out;
}

}  // namespace quorlane::trafficontrol
