// The connection router: takes every stream and flow that an inbound hands
// in, hands it on to another inbound on a detour, walks the route rules
// and gives it to the outbound they choose (the default one without a
// matching rule), through the trackers and the connection manager.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "core/adapter/connections.h"
#include "core/adapter/dns.h"
#include "core/adapter/network_manager.h"
#include "core/adapter/rule_set.h"
#include "core/adapter/inbound.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/router.h"
#include "core/adapter/rule.h"
#include "core/common/network/replay.h"
#include "core/log/factory.h"
#include "core/option/options.h"
#include "core/route/process_cache.h"
#include "core/route/verdict.h"

namespace quorlane::route {

// Builds one route rule from its record; the flag asks for a refusal of a
// route action without an outbound.
using RuleFactory = std::function<Result<adapter::RulePtr>(const Context& ctx, log::ContextLoggerPtr logger,
                                                           const option::Rule& rule, bool check_outbound)>;

// Builds one rule set from its record.
using RuleSetFactory = std::function<Result<adapter::RuleSetPtr>(const Context& ctx, log::ContextLoggerPtr logger,
                                                                 const option::RuleSet&)>;
// Creates the process searcher when some rule needs process information.
using SearcherFactory = std::function<Result<std::shared_ptr<process::Searcher>>(log::ContextLoggerPtr logger)>;

// The factory of a core built without the rule engine: each rule keeps its
// place in the rule list and matches nothing.
Result<adapter::RulePtr> NewRule(const Context& ctx, log::ContextLoggerPtr logger, const option::Rule& rule,
                                 bool check_outbound);

class Router final : public adapter::Router, public std::enable_shared_from_this<Router> {
 public:
  // Without a factory the rules match nothing, which is logged.
  Router(const Context& ctx, log::ContextLoggerPtr logger, RuleFactory rule_factory = nullptr);

  // Process lookup is needed when a route or DNS rule (or "find_process")
  // asks for it; rule sets may add to this at start.
  void ScanOptions(const option::RouteOptions& route, const option::DNSOptions& dns);
  void SetRuleSetFactory(RuleSetFactory factory) { rule_set_factory_ = std::move(factory); }
  void SetSearcherFactory(SearcherFactory factory) { searcher_factory_ = std::move(factory); }

  // Builds the route rules and rule sets.
  Error Initialize(const std::vector<option::Rule>& rules, const std::vector<option::RuleSet>& rule_sets);

  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) override;
  std::vector<adapter::RulePtr> Rules() const override;
  adapter::RuleSetPtr RuleSet(const std::string& tag) const override;
  bool NeedFindProcess() const override { return need_find_process_; }
  void ResetNetwork() override;
  network::Task<Error> RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  network::Task<Error> RoutePacket(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata) override;
  adapter::PreMatchResult PreMatch(const adapter::InboundContext& metadata,  // pre_match.cc
                                   std::shared_ptr<adapter::DirectRouteContext> route_context,
                                   std::chrono::nanoseconds timeout, bool support_bypass) override;

  std::vector<std::shared_ptr<adapter::ConnectionTracker>> Trackers() const { return trackers_; }

 private:
  struct Match {
    adapter::RulePtr rule;
    std::vector<network::Buffer> held;
    std::vector<network::HeldPacket> held_packets;
    Error fatal;
    size_t next = 0;    // the rule the walk goes on from
    bool done = false;  // decided, ended or failed; else `next` must wait
  };
  // Walking the rules finds the first rule whose action decides the flow
  // and keeps what matching read. Pre-matching (a TUN flow before it is
  // accepted) ends at a sniff rule; `support_bypass` lets a bypass without
  // an outbound end it.
  // Walks the rules from `match.next` as far as it can without waiting:
  // it sets `done` at a deciding rule, at the end or on a fatal error, and
  // otherwise stops on a resolve or sniff action (with `can_read`, the
  // flow can be sniffed), leaving `next` on its rule.
  // `matched`, when given, gets the index of every rule that matched.
  void WalkRules(const Context& ctx, adapter::InboundContext& metadata, bool pre_match, bool support_bypass,
                 bool can_read, Match& match, std::vector<uint32_t>* matched = nullptr);
  // The debug line of rule `i` matching.
  void LogRuleMatch(const Context& ctx, size_t i, bool pre_match);
  // Runs the waiting action of rule `match.next` and moves past it.
  network::Task<void> AwaitAction(const Context& ctx, adapter::InboundContext& metadata, network::Conn* conn,
                                  network::PacketConn* packet_conn, Match& match);
  // Fills in the owning process, the fake IP's domain, the reverse-mapped
  // domain and the IP version; a fatal error ends routing.
  Error PrepareMetadata(const Context& ctx, adapter::InboundContext& metadata);
  // A source on this machine: loopback or an address of an interface.
  bool IsLocalSource(const boost::asio::ip::address& addr) const;
  network::Task<Error> ActionResolve(const Context& ctx, adapter::InboundContext& metadata,
                                     const adapter::RuleActionResolve& action);
  // Sniffs a stream: the bytes read are appended to `held`. A client that
  // waits for its proxy reply is told of success first; only a failure to
  // send that reply is an error.
  network::Task<Error> SniffStream(const Context& ctx, adapter::InboundContext& metadata,
                                   const adapter::RuleActionSniff& action, network::Conn& conn,
                                   std::vector<network::Buffer>& held);
  // Sniffs a packet flow: datagrams read are appended to `held`.
  network::Task<Error> SniffPacket(const Context& ctx, adapter::InboundContext& metadata,
                                   const adapter::RuleActionSniff& action, network::PacketConn& conn,
                                   std::vector<network::HeldPacket>& held);
  // Decides a stream (`stream`) or packet flow as far as it can without
  // waiting: detour, refusals and the rule walk up to its first waiting
  // action, which leaves the verdict pending.
  Verdict Decide(const Context& ctx, adapter::InboundContext& metadata, bool stream, Match& match);
  // Goes on with a pending decision of a stream (`C` = Conn) or packet
  // flow (`C` = PacketConn): runs the waiting actions and the rest of the walk.
  template <typename C>
  network::Task<Verdict> DecideWaiting(const Context& ctx, adapter::InboundContext& metadata, C& conn, Match& match);
  // After the walk: the deciding rule's action or the default outbound.
  Verdict Conclude(const Context& ctx, adapter::InboundContext& metadata, bool stream, Match& match);
  // A refusal: the flow is closed (reset where it can be) unless the
  // client is owed a failure reply (`reply`), and logged.
  template <typename C>
  Error Refuse(const Context& ctx, C& conn, Error err, bool& reply);
  // Acts on a verdict to the flow's end: a refusal is closed, logged and
  // answered; a detour or outbound sink takes the flow, the DNS hijack
  // answers it or the connection manager dials and relays it, with what
  // the walk read replayed first. Returns how the flow ended.
  template <typename C>
  network::Task<Error> Act(Context ctx, std::shared_ptr<C> conn, adapter::InboundContext metadata, Verdict v,
                           Match& match);
  // Routes in the caller's task, to the end of the flow.
  template <typename C>
  network::Task<Error> RouteInSession(Context ctx, std::shared_ptr<C> conn, adapter::InboundContext metadata);
  void LogFailure(const Context& ctx, const Error& err);
  Error StartRuleSets();

  Context ctx_;
  log::ContextLoggerPtr logger_;
  bool built_without_rule_engine_;
  RuleFactory rule_factory_;
  // Weak: the managers own the components that hold this router.
  std::weak_ptr<adapter::InboundManager> inbound_;
  std::weak_ptr<adapter::OutboundManager> outbound_;
  std::weak_ptr<adapter::ConnectionManager> connection_;
  std::weak_ptr<adapter::DNSRouter> dns_;
  std::weak_ptr<adapter::DNSTransportManager> dns_transport_;
  std::weak_ptr<adapter::NetworkManager> network_;
  std::vector<adapter::RulePtr> rules_;
  RuleSetFactory rule_set_factory_;
  std::vector<adapter::RuleSetPtr> rule_sets_;
  std::map<std::string, adapter::RuleSetPtr, std::less<>> rule_set_map_;
  bool need_find_process_ = false;
  SearcherFactory searcher_factory_;
  std::shared_ptr<process::Searcher> searcher_;
  std::unique_ptr<ProcessCache> process_cache_;
  // Filled before the first stage, only read afterwards.
  std::vector<std::shared_ptr<adapter::ConnectionTracker>> trackers_;
};

// Logs as "router"; the managers it uses must be registered before it.
std::shared_ptr<Router> NewRouter(const Context& ctx, log::ObservableFactory& log_factory,
                                  const option::RouteOptions& route, const option::DNSOptions& dns,
                                  RuleFactory rule_factory = nullptr);

}  // namespace quorlane::route
