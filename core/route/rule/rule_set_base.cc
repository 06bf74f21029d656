/*
 * Decodes rule-set content into records, builds those into rules and answers matches from them.
 * LoadRules prepares a whole new list and its metadata before swapping both in under access_, then
 * runs the registered callbacks. MatchStates and String take a Snapshot and work without the lock,
 * so a list in use survives a swap or DropRules until its last holder lets go. The reference count
 * is a separate atomic that decides whether Cleanup may drop the rules.
 */
#include "core/route/rule/rule_set_base.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/route/rule/rules.h"

namespace quorlane::rule {
namespace {

// Flags are only set, never cleared, so one matching record anywhere in the tree is enough. A
// logical rule counts through its nested rules; an empty type counts as default, and other types
// are skipped.
void Scan(const std::vector<option::HeadlessRule>& rules, adapter::RuleSetMetadata& out) {
  for (const auto& rule : rules) {
    if (rule.type == option::kRuleTypeLogical) {
      Scan(rule.logical_options.rules, out);
      continue;
    }
    if (rule.type != option::kRuleTypeDefault && !rule.type.empty()) continue;
    const auto& r = rule.default_options;
    if (!r.process_name.empty() || !r.process_path.empty() || !r.process_path_regex.empty() || !r.package_name.empty())
      out.contains_process_rule = true;
    if (!r.wifi_ssid.empty() || !r.wifi_bssid.empty()) out.contains_wifi_rule = true;
    // Addresses may come as a list of prefixes or as a ready IPSet; either one sets the flag.
    if (!r.ip_cidr.empty() || r.IPSet) out.contains_ip_cidr_rule = true;
  }
}

Error UnknownVersion(unsigned version) { return Error::New(fmt::format("unknown rule-set version: {}", version)); }

}  // namespace

adapter::RuleSetMetadata ScanRuleSetMetadata(const std::vector<option::HeadlessRule>& rules) {
  adapter::RuleSetMetadata out;
  Scan(rules, out);
  return out;
}

// Binary content must have a version from 1 to qlk::kMaxVersion. Source content is parsed, then
// passed through Upgrade, whose error is returned like a parse error. Both paths end in the same
// record type, which LoadRules takes.
Result<std::vector<option::HeadlessRule>> DecodeRuleSetContent(std::string_view format,
                                                               std::span<const uint8_t> content) {
  if (format == option::kRuleSetFormatBinary) {
    auto file = qlk::Read(content);
    if (!file) return file.error();
    if (file->version < 1 || file->version > qlk::kMaxVersion) return UnknownVersion(file->version);
    return std::move(file->rules);
  }
  if (format == option::kRuleSetFormatSource) {
    auto source =
        option::ReadRuleSetSource(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    if (!source) return source.error();
    auto plain = source->Upgrade();
    if (!plain) return plain.error();
    return std::move(plain->rules);
  }
  return Error::New("unknown rule-set format: " + std::string(format));
}

RuleSetBase::RuleSetBase(const Context& ctx, log::ContextLoggerPtr logger, std::string tag)
    : ctx_(ctx), logger_(std::move(logger)), tag_(std::move(tag)) {}

// The new list is built aside, so a failing record returns before any member is touched. The error
// carries the index from zero: a fault in the second record reads "parse rule_set.rules.[1]".
Error RuleSetBase::LoadRules(const std::vector<option::HeadlessRule>& records) {
  auto rules = std::make_shared<RuleList>();
  rules->reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    auto rule = NewHeadlessRule(ctx_, records[i]);
    if (!rule) return Wrap(fmt::format("parse rule_set.rules.[{}]", i), rule.error());
    // Must be asked before the next line, which moves the rule out of the result.
    const adapter::RuleStateMatcher* states = (*rule)->StateMatcher();
    rules->push_back({std::move(*rule), states});
  }
  const adapter::RuleSetMetadata metadata = ScanRuleSetMetadata(records);
  std::vector<adapter::RuleSetUpdateCallback> callbacks;
  {
    std::unique_lock lock(access_);
    rules_ = std::move(rules);
    metadata_ = metadata;
    // Callbacks are copied under the lock and run after it is released. They receive this set, and
    // a call such as Metadata or UnregisterCallback would deadlock if the exclusive lock were
    // still held.
    for (const auto& [handle, callback] : callbacks_) callbacks.push_back(callback);
  }
  for (auto& callback : callbacks) callback(*this);
  return {};
}

void RuleSetBase::DropRules() {
  std::shared_ptr<const RuleList> old;
  std::unique_lock lock(access_);
  old = std::move(rules_);
  lock.unlock();  // the old list is freed outside the lock
}

// Rules stay while at least one reference is held. The metadata survives the drop, so Metadata
// still answers afterwards.
void RuleSetBase::Cleanup() {
  if (!Referenced()) DropRules();
}

// fetch_sub returns the count before the subtraction: releasing the last reference sees 1 and
// passes, while one release more sees 0 and aborts.
void RuleSetBase::DecRef() {
  if (refs_.fetch_sub(1, std::memory_order_relaxed) <= 0) {
    std::fprintf(stderr, "rule-set: negative refs\n");
    std::abort();
  }
}

adapter::RuleSetMetadata RuleSetBase::Metadata() const {
  std::shared_lock lock(access_);
  return metadata_;
}

std::shared_ptr<const RuleSetBase::RuleList> RuleSetBase::Snapshot() const {
  std::shared_lock lock(access_);
  return rules_;
}

// Every rule walks on its own copy of the walk with nothing tested yet,
// and all of them run, so the union of states is complete.
adapter::RuleMatchStateSet RuleSetBase::MatchStates(const adapter::InboundContext& metadata,
                                                    const adapter::RuleWalk& walk,
                                                    adapter::RuleMatchState base) const {
  adapter::RuleMatchStateSet out;
  const auto rules = Snapshot();
  // The list is null before the first load and after DropRules; the set then matches nothing.
  if (!rules) return out;
  // A rule with a state matcher adds the states it reaches from base; a plain rule adds base
  // itself when it matches. Rules that do not match add nothing.
  for (const auto& [rule, states] : *rules) {
    adapter::RuleWalk member = walk.ForMember();
    if (states)
      out = out.Merge(states->MatchStatesWithBase(metadata, member, base));
    else if (rule->Match(metadata, member))
      out = out.Merge(adapter::RuleMatchStateSet::Single(base));
  }
  return out;
}

// Holds the shared lock for the whole walk instead of taking a snapshot, so a swap waits until it
// ends. Dropped rules give an empty list.
std::vector<std::shared_ptr<const network::IPRangeSet>> RuleSetBase::ExtractIPSet() const {
  std::vector<std::shared_ptr<const network::IPRangeSet>> out;
  std::shared_lock lock(access_);
  if (rules_)
    for (const auto& member : *rules_) AppendDestinationIPSets(*member.rule, out);
  return out;
}

// The callback first runs at the next successful LoadRules; rules already loaded do not trigger
// it.
adapter::RuleSetCallbackHandle RuleSetBase::RegisterCallback(adapter::RuleSetUpdateCallback callback) {
  // Handles are unique across sets, so a foreign handle never matches.
  static std::atomic<adapter::RuleSetCallbackHandle> next_handle{1};
  const auto handle = next_handle.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(access_);
  callbacks_.emplace_back(handle, std::move(callback));
  return handle;
}

void RuleSetBase::UnregisterCallback(adapter::RuleSetCallbackHandle handle) {
  std::unique_lock lock(access_);
  std::erase_if(callbacks_, [&](const auto& entry) { return entry.first == handle; });
}

// Joins the rules' texts with single spaces, in list order; without rules the text is empty.
std::string RuleSetBase::String() const {
  const auto rules = Snapshot();
  std::string out;
  if (!rules) return out;
  for (const auto& member : *rules) {
    if (!out.empty()) out += ' ';
    out += member.rule->String();
  }
  return out;
}

}  // namespace quorlane::rule
