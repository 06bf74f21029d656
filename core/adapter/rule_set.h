// A rule set as the rules that refer to it see it: a named list of
// headless rules matched through match states, with reference counting
// and the facts about its rules that other components need.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/http_start_context.h"
#include "core/adapter/inbound_context.h"
#include "core/adapter/rule_match_state.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/network/ip_range_set.h"

namespace quorlane::adapter {

struct RuleSetMetadata {
  bool contains_process_rule = false;
  bool contains_wifi_rule = false;
  bool contains_ip_cidr_rule = false;
};

class RuleSet;
// Runs after every successful load or reload of the set, outside its lock.
using RuleSetUpdateCallback = std::function<void(RuleSet&)>;
using RuleSetCallbackHandle = uint64_t;

class RuleSet {
 public:
  virtual ~RuleSet() = default;
  virtual std::string Name() const = 0;
  // Loads the set; remote sets download through the shared start context.
  virtual Error StartContext(const Context& ctx, HTTPStartContext* start_context) = 0;
  virtual Error PostStart() = 0;
  // Drops what only the start needed.
  virtual void Cleanup() = 0;
  virtual Error Close() = 0;
  virtual RuleSetMetadata Metadata() const = 0;
  // Atomic reference count of the rules that use the set.
  virtual void IncRef() = 0;
  virtual void DecRef() = 0;
  // The states under which one of the set's rules matches the record, each
  // carrying `base`; empty when none does. Each rule walks on its own copy
  // of `walk`.
  virtual RuleMatchStateSet MatchStates(const InboundContext& metadata, const RuleWalk& walk,
                                        RuleMatchState base) const = 0;
  // Whether some rule of the set matches on a fresh walk.
  virtual bool Match(const InboundContext& metadata) const { return !MatchStates(metadata, RuleWalk(), 0).IsEmpty(); }
  // The destination address sets of the rules, in rule order.
  virtual std::vector<std::shared_ptr<const network::IPRangeSet>> ExtractIPSet() const = 0;
  virtual RuleSetCallbackHandle RegisterCallback(RuleSetUpdateCallback callback) = 0;
  // A handle of another set is ignored.
  virtual void UnregisterCallback(RuleSetCallbackHandle handle) = 0;
  // The descriptions of the rules, joined by blanks.
  virtual std::string String() const = 0;
};
using RuleSetPtr = std::shared_ptr<RuleSet>;

}  // namespace quorlane::adapter
