// A rule set as the rules that refer to it see it: a named list of
// headless rules matched through match states, with reference counting
// and the facts about its rules that other components need.
#pragma once

#include <memory>
#include <string>

#include "core/adapter/http_start_context.h"
#include "core/adapter/inbound_context.h"
#include "core/adapter/rule_match_state.h"
#include "core/common/context.h"
#include "core/common/error.h"

namespace quorlane::adapter {

struct RuleSetMetadata {
  bool contains_process_rule = false;
  bool contains_wifi_rule = false;
  bool contains_ip_cidr_rule = false;
};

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
  // The states under which one of the set's rules matches a copy of the
  // record, each carrying `base`; empty when none does.
  virtual RuleMatchStateSet MatchStates(InboundContext& metadata, RuleMatchState base) const = 0;
};
using RuleSetPtr = std::shared_ptr<RuleSet>;

}  // namespace quorlane::adapter
