// The JSON forms of a tracked connection and of a snapshot, as the
// controller serves them. Keys are written in byte order of their names.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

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

// Writes the JSON text of records and snapshots straight into a buffer:
// a dashboard stream asks for a snapshot of every connection each second,
// so no value tree and no allocation per connection. A writer keeps the
// texts of the rules it has met (a rule's text never changes, and
// connections share few rules); one writer serves one thread at a time.
class SnapshotWriter {
 public:
  void AppendRecord(std::string& out, const TrackerMetadata& record);
  void AppendSnapshot(std::string& out, const Snapshot& snapshot);

 private:
  const std::string& RuleTextOf(const adapter::RulePtr& rule);

  std::vector<std::pair<adapter::RulePtr, std::string>> rules_;
};

// One-off texts through a fresh writer.
std::string TrackerMetadataText(const TrackerMetadata& record);
std::string SnapshotText(const Snapshot& snapshot);

}  // namespace quorlane::trafficontrol
