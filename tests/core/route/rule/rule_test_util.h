// Building rules from JSON text and connection records from a few fields,
// for the rule engine's table tests.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound_context_helpers.h"
#include "core/adapter/router.h"
#include "core/adapter/rule_set.h"
#include "core/common/json/document.h"
#include "core/common/service/registry.h"
#include "core/route/rule/rules.h"
#include "tests/core/option/rule/section_test_util.h"

namespace quorlane::rule::testing {

struct Conn {
  std::string destination;  // "host:port" or "[v6]:port"
  std::string source = "10.0.0.2:40000";
  std::string network = "tcp";
  std::string domain;
  std::string inbound = "in";
  std::vector<std::string> addresses;  // resolved destination addresses
  std::string process_path;            // a found owner when set
};

inline adapter::InboundContext Record(const Conn& c) {
  adapter::InboundContext m;
  if (!c.destination.empty()) m.destination = *network::Socksaddr::Parse(c.destination);
  m.EditIdentity().source = *network::Socksaddr::Parse(c.source);
  m.EditIdentity().network = constant::NetworkFromName(c.network).value_or(constant::Network::kNone);
  m.domain = c.domain;
  m.EditIdentity().inbound = c.inbound;
  for (const auto& a : c.addresses) m.destination_addresses.push_back(boost::asio::ip::make_address(a));
  if (!c.process_path.empty()) {
    auto owner = std::make_shared<adapter::ConnectionOwner>();
    owner->process_path = c.process_path;
    m.EditIdentity().process_info = owner;
  }
  return m;
}

template <class T>
Result<T> DecodeAs(const Context& ctx, std::string_view text) {
  auto value = json::ParseJSON(text);
  if (!value) return value.error();
  T out;
  if (Error e = json::Decode(*value, out, ctx)) return e;
  return out;
}

// A rule set held in memory, matched as rule sets match their rules.
class MemoryRuleSet final : public adapter::RuleSet {
 public:
  MemoryRuleSet(std::string name, std::vector<adapter::HeadlessRulePtr> rules, bool ip_cidr = false)
      : name_(std::move(name)), rules_(std::move(rules)) {
    metadata_.contains_ip_cidr_rule = ip_cidr;
  }
  std::string Name() const override { return name_; }
  Error StartContext(const Context&, adapter::HTTPStartContext*) override { return {}; }
  Error PostStart() override { return {}; }
  void Cleanup() override {}
  Error Close() override { return {}; }
  adapter::RuleSetMetadata Metadata() const override { return metadata_; }
  adapter::RuleSetMetadata& MutableMetadata() { return metadata_; }
  void IncRef() override { ++refs; }
  void DecRef() override { --refs; }
  adapter::RuleMatchStateSet MatchStates(const adapter::InboundContext& metadata, const adapter::RuleWalk& walk,
                                         adapter::RuleMatchState base) const override {
    adapter::RuleMatchStateSet out;
    for (const auto& rule : rules_) {
      adapter::RuleWalk member = walk.ForMember();
      auto* states = dynamic_cast<const adapter::RuleStateMatcher*>(rule.get());
      out = out.Merge(states ? states->MatchStatesWithBase(metadata, member, base)
                             : (rule->Match(metadata, member) ? adapter::RuleMatchStateSet::Single(base)
                                                              : adapter::RuleMatchStateSet()));
    }
    return out;
  }
  std::vector<std::shared_ptr<const network::IPRangeSet>> ExtractIPSet() const override { return {}; }
  adapter::RuleSetCallbackHandle RegisterCallback(adapter::RuleSetUpdateCallback) override { return 0; }
  void UnregisterCallback(adapter::RuleSetCallbackHandle) override {}
  std::string String() const override { return ""; }
  std::atomic<int> refs{0};

 private:
  std::string name_;
  std::vector<adapter::HeadlessRulePtr> rules_;
  adapter::RuleSetMetadata metadata_;
};

// A router that only hands out rule sets by tag.
class RuleSetRouter final : public adapter::Router {
 public:
  std::map<std::string, adapter::RuleSetPtr> sets;
  adapter::RuleSetPtr RuleSet(const std::string& tag) const override {
    auto it = sets.find(tag);
    return it == sets.end() ? nullptr : it->second;
  }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  std::vector<adapter::RulePtr> Rules() const override { return {}; }
  void ResetNetwork() override {}
  network::Task<Error> RouteStream(Context, network::ConnPtr, adapter::InboundContext) override { co_return Error{}; }
  network::Task<Error> RoutePacket(Context, network::PacketConnPtr, adapter::InboundContext) override {
    co_return Error{};
  }
};

}  // namespace quorlane::rule::testing
