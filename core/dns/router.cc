/*
 * Chooses a DNS server for each query by walking the rules in order, then asks it through the
 * caching client. Wire queries come in through AnswerAtOnce, which handles what it can without a
 * coroutine, and through Exchange, which covers the rest; Lookup turns a domain into addresses.
 * All three rely on MatchDNS, and Exchange and Lookup call it again from the next rule when an
 * address check turns an answer down. Answers to wire queries also feed an optional
 * address-to-domain table. Initialize fills the rules and Start(kStart) readies client and rules
 * before queries are served.
 */
#include "core/dns/router.h"

#include <fmt/format.h>

#include "core/adapter/cache_file.h"
#include "core/adapter/inbound_context_helpers.h"
#include "core/common/quote.h"
#include "core/common/service/registry.h"
#include "core/common/taskmonitor/monitor.h"
#include "core/dns/predefined.h"

namespace quorlane::dns {
namespace {

using option::DomainStrategy;

// Without the rule engine a configured rule keeps its place and matches
// nothing.
class InertRule final : public DNSRule {
 public:
  bool Match(const adapter::InboundContext&, adapter::RuleWalk&) const override { return false; }
  std::string String() const override { return ""; }
  std::string Type() const override { return "default"; }
  // A null action is harmless here: Match never succeeds, and MatchDNS passes over rules without
  // an action.
  adapter::RuleActionPtr Action() const override { return nullptr; }
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  bool MatchAddressLimit(const adapter::InboundContext&) const override { return false; }
  bool WithAddressLimit() const override { return false; }
};

// Copies just the settings the rule really has, so those gathered from earlier rules survive. A
// later rule can replace strategy, TTL or subnet, but it cannot switch a disabled cache back on.
void ApplySettings(const adapter::DNSActionOptions& s, adapter::DNSQueryOptions& options) {
  if (s.strategy != DomainStrategy::kAsIs) options.strategy = s.strategy;
  if (s.disable_cache) options.disable_cache = true;
  if (s.rewrite_ttl) options.rewrite_ttl = s.rewrite_ttl;
  if (s.client_subnet) options.client_subnet = s.client_subnet;
}

// HTTPS counts as an address query because its answers may carry ipv4hint and ipv6hint addresses.
// An unreadable question gives false, which makes MatchDNS skip rules with an address limit.
bool IsAddressQuery(Bytes msg) {
  Question q;
  if (!ReadQuestion(msg, q)) return false;
  return q.type == kTypeA || q.type == kTypeAAAA || q.type == kTypeHTTPS;
}

// FORMERR for a message that does not carry exactly one question.
Message FormatErrorReply(Bytes query) {
  Message out = FixedResponseStatus(query, kRcodeFormatError);
  // Overwrites the whole flags word, since the status reply also sets AA, RD and RA. What remains
  // is QR and the code: 0x8000 | 1 = 0x8001.
  Put16(&out[2], uint16_t(kFlagQR | kRcodeFormatError));
  return out;
}

// REFUSED with the query's first question only.
Message RefusedReply(Bytes query, const Question& q) {
  // Needs a query of at least two bytes for its ID; Exchange has read the full header by then.
  // With no addresses given, the reply ends after the question, and the next line cuts its flags
  // to 0x8005.
  Message out = FixedResponse(Get16(query.data()), q, {}, 0);
  Put16(&out[2], uint16_t(kFlagQR | kRcodeRefused));
  return out;
}

std::string JoinAddresses(const Addresses& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ' ';
    out += a.to_string();
  }
  return out;
}

}  // namespace

Router::Router(const Context& ctx, log::ContextLoggerPtr logger, const option::DNSOptions& dns,
               DNSRuleFactory rule_factory, ClientOptions client)
    : ctx_(ctx),
      logger_(std::move(logger)),
      rule_factory_(std::move(rule_factory)),
      client_([&] {
        // Either side can turn a cache feature off or ask for independent caches. For capacity,
        // subnet, logger and rejection store, a value already in `client` wins and the DNS options
        // or defaults fill the gaps. The logger line reads logger_, so that member must be
        // initialised before client_.
        client.disable_cache = client.disable_cache || dns.disable_cache;
        client.disable_expire = client.disable_expire || dns.disable_expire;
        client.independent_cache = client.independent_cache || dns.independent_cache;
        if (!client.cache_capacity) client.cache_capacity = dns.cache_capacity;
        if (!client.client_subnet && dns.client_subnet) client.client_subnet = dns.client_subnet->prefix;
        if (!client.logger) client.logger = logger_;
        if (!client.rdrc) {
          Context registry = ctx;
          // Finds the cache file when called, not while the router is being built, so a service
          // registered later is still found. It captures a copy of the context because it outlives
          // the constructor's argument.
          client.rdrc = [registry]() -> std::shared_ptr<adapter::RDRCStore> {
            auto cache = service::FromContext<adapter::CacheFile>(registry);
            if (cache && cache->StoreRDRC()) return cache;
            return nullptr;
          };
        }
        return client;
      }()),
      default_strategy_(dns.strategy) {
  // A null reverse_ is how the feature is switched off: RecordReverse and LookupReverseMapping
  // both test it.
  if (dns.reverse_mapping) reverse_ = std::make_unique<AnswerCache>(1024);
}

// Gives null until a manager is registered; that miss is not remembered, so a later call tries
// again. The first thread to take the lock stores its find in transports_, which owns the manager
// and keeps the bare pointer in transports_known_ valid. The release store pairs with the acquire
// load, so a thread that sees the pointer also sees the object behind it.
adapter::DNSTransportManager* Router::Transports() const {
  // Looked up once found: every query asks, from every thread.
  if (auto* known = transports_known_.load(std::memory_order_acquire)) return known;
  auto found = service::FromContext<adapter::DNSTransportManager>(ctx_);
  if (!found) return nullptr;
  std::lock_guard lock(transports_mu_);
  if (!transports_) {
    transports_ = std::move(found);
    transports_known_.store(transports_.get(), std::memory_order_release);
  }
  return transports_.get();
}

// Keeps rules_ in configured order, because MatchDNS goes by index and the first deciding rule
// wins. The first rule that fails to parse ends the loop, and its position is put in the error.
Error Router::Initialize(const option::DNSOptions& dns) {
  for (size_t i = 0; i < dns.rules.size(); ++i) {
    if (!rule_factory_) {
      rules_.push_back(std::make_shared<InertRule>());
      continue;
    }
    auto rule = rule_factory_(ctx_, logger_, dns.rules[i], true);
    if (!rule) return Wrap(fmt::format("parse dns rule[{}]", i), rule.error());
    rules_.push_back(std::move(*rule));
  }
  if (!rule_factory_ && !rules_.empty())
    logger_->Warn("DNS rules match nothing in a core built without the rule engine");
  return {};
}

// Acts in the kStart stage and returns success for the others. The client is started before the
// rules, and the first rule that fails ends the start with its index in the error.
Error Router::Start(adapter::StartStage stage) {
  adapter::StageName(stage);
  if (stage != adapter::StartStage::kStart) return {};
  taskmonitor::Monitor monitor(*logger_, std::chrono::seconds(10));
  monitor.Start("initialize DNS client");
  client_.Start();
  monitor.Finish();
  for (size_t i = 0; i < rules_.size(); ++i) {
    const std::string name = fmt::format("initialize DNS rule[{}]", i);
    monitor.Start(name);
    Error err = rules_[i]->Start();
    monitor.Finish();
    if (err) return Wrap(name, err);
  }
  return {};
}

Error Router::Close() {
  taskmonitor::Monitor monitor(*logger_, std::chrono::seconds(5));
  std::vector<Error> errors;
  // Goes on after a failure, so one bad rule does not keep the later ones open; the results are
  // joined at the end.
  for (size_t i = 0; i < rules_.size(); ++i) {
    const std::string name = fmt::format("close dns rule[{}]", i);
    monitor.Start(name);
    errors.push_back(Wrap(name, rules_[i]->Close()));
    monitor.Finish();
  }
  return Join(std::move(errors));
}

// Fills in just what is still unset, so it has to run after ApplySettings. Strategy is thus taken
// from the rule or caller first, then from the transport, and last from default_strategy_, which
// the callers apply afterwards.
void Router::ApplyLegacy(const adapter::DNSTransport& transport, adapter::DNSQueryOptions& options) {
  if (options.strategy == DomainStrategy::kAsIs) options.strategy = transport.LegacyStrategy();
  if (!options.client_subnet) options.client_subnet = transport.LegacyClientSubnet();
}

// Finds the first rule after `previous` that decides the query; -1 starts at rule 0, and 2 resumes
// at rule 3. A transport with a rule means a route, a rule without a transport means reject or
// predefined, and no rule means the default server, which may be null. `options` is changed along
// the way, so a caller that may retry must pass a fresh copy each time.
Router::Match Router::MatchDNS(const Context& ctx, adapter::InboundContext& metadata, bool allow_fakeip,
                               int previous, bool address_query, adapter::DNSQueryOptions& options) {
  auto transports = Transports();
  for (size_t i = previous < 0 ? 0 : size_t(previous) + 1; i < rules_.size(); ++i) {
    const DNSRulePtr& rule = rules_[i];
    // Such a rule is finally judged by the addresses in the answer, which other query types are
    // not asked for.
    if (rule->WithAddressLimit() && !address_query) continue;
    if (!rule->Match(metadata)) continue;
    adapter::RuleActionPtr action = rule->Action();
    if (!action) continue;
    if (logger_->Wants(log::kLevelDebug)) {
      const std::string text = rule->String();
      if (text.empty())
        logger_->DebugContext(ctx, "match[", i, "] => ", action->String());
      else
        logger_->DebugContext(ctx, "match[", i, "] ", text, " => ", action->String());
    }
    switch (action->Kind()) {
      case adapter::RuleActionKind::kDNSRoute: {
        const auto& route = static_cast<const adapter::RuleActionDNSRoute&>(*action);
        adapter::DNSTransportPtr transport = transports ? transports->Transport(route.server) : nullptr;
        if (!transport) {
          // An unknown server does not fail the query; the walk goes on with the next rule.
          logger_->ErrorContext(ctx, "transport not found: ", route.server);
          continue;
        }
        const bool fake = transport->Type() == "fakeip";
        // Comes before ApplySettings, so a skipped fakeip rule leaves no trace in `options`.
        // Lookup passes false here, while the wire paths pass true.
        if (fake && !allow_fakeip) continue;
        ApplySettings(route.options, options);
        if (fake) options.disable_cache = true;
        ApplyLegacy(*transport, options);
        return Match{std::move(transport), rule, int(i)};
      }
      // Does not end the walk: the settings pile up for whichever later rule routes the query, or
      // for the default server.
      case adapter::RuleActionKind::kDNSRouteOptions:
        ApplySettings(static_cast<const adapter::RuleActionDNSRouteOptions&>(*action).options, options);
        continue;
      case adapter::RuleActionKind::kReject:
      case adapter::RuleActionKind::kPredefined:
        // The null transport is the signal; callers read the action from the rule to build the
        // reply.
        return Match{nullptr, rule, int(i)};
      default:
        continue;
    }
  }
  Match out;
  out.transport = transports ? transports->Default() : nullptr;
  // Settings from route-options rules passed on the way still hold here; the server's own values
  // fill the rest.
  if (out.transport) ApplyLegacy(*out.transport, options);
  return out;
}

// Returns null when the rule sets no address limit, and Exchange and Lookup take a null check as
// "do not try later rules". The closure owns the rule and a copy of the metadata, so it does not
// depend on the context staying alive.
ResponseCheck Router::AddressLimitCheck(const Context& ctx, const DNSRulePtr& rule) {
  if (!rule || !rule->WithAddressLimit()) return nullptr;
  auto metadata = adapter::ContextFrom(ctx);
  adapter::InboundContext snapshot = metadata ? *metadata : adapter::InboundContext{};
  return [rule, snapshot](const Addresses& addresses) mutable {
    // Each call starts from the untouched snapshot, so the addresses of one answer cannot leak
    // into the judging of the next.
    adapter::InboundContext copy = snapshot;
    copy.destination_addresses = addresses;
    return rule->MatchAddressLimit(copy);
  };
}

// Maps each address in the answer section to the owner name of its record. With a CNAME from a. to
// b. and an A record at b., the address maps to "b", not to the name that was asked. Answers of
// fakeip servers are left out.
void Router::RecordReverse(const adapter::DNSTransport* transport, Bytes answer) {
  if (!reverse_ || (transport && transport->Type() == "fakeip")) return;
  const auto now = std::chrono::steady_clock::now();
  WalkRecords(answer, [&](const RecordRef& r) {
    // Answers come first in the walk, so the first record of another section ends it.
    if (r.section != 1) return false;
    if (!((r.type == kTypeA && r.rdlength == 4) || (r.type == kTypeAAAA && r.rdlength == 16))) return true;
    uint8_t name[kMaxNameWire];
    size_t len = 0;
    // Returning true skips this one record and lets the walk go on.
    if (!ReadName(answer, r.start, name, &len)) return true;
    Question owner;
    std::memcpy(owner.name, name, len);
    // A wire name is at most 255 bytes, so the length fits the one-byte field.
    owner.name_len = uint8_t(len);
    const std::string domain = FqdnToDomain(owner.Text());
    // The key is the raw 4 or 16 address bytes, and LookupReverseMapping must build it the same
    // way. WalkRecords has already checked that the data lies inside the message.
    std::string key(reinterpret_cast<const char*>(&answer[r.rdata_at]), r.rdlength);
    std::optional<std::chrono::steady_clock::time_point> expires;
    if (r.ttl) expires = now + std::chrono::seconds(r.ttl);
    reverse_->Put(key, std::vector<uint8_t>(domain.begin(), domain.end()), expires);
    return true;
  });
}

std::optional<std::string> Router::LookupReverseMapping(const boost::asio::ip::address& address) {
  if (!reverse_) return std::nullopt;
  std::string key;
  // An IPv4 address held in IPv6-mapped form is not v4 here, so it gives a 16-byte key and does
  // not find an entry made from an A record.
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    key.assign(b.begin(), b.end());
  } else {
    auto b = address.to_v6().to_bytes();
    key.assign(b.begin(), b.end());
  }
  std::vector<uint8_t> value;
  if (!reverse_->Get(key, std::chrono::steady_clock::now(), value)) return std::nullopt;
  return std::string(value.begin(), value.end());
}

// Makes the rules see the query instead of the connection that carried it: the destination is
// cleared and the domain becomes the question's name without its final dot. For types other than A
// and AAAA, ip_version keeps the value it had.
void Router::SetQueryFields(adapter::InboundContext& metadata, const Question& q) {
  metadata.destination = {};
  metadata.query_type = q.type;
  if (q.type == kTypeA) metadata.ip_version = 4;
  if (q.type == kTypeAAAA) metadata.ip_version = 6;
  q.DomainInto(metadata.domain);
}

// Tries to serve a query without a coroutine. A nonzero `written` means the answer is in `out`;
// `forwarded` reports whether the query was sent on and will end in Answered or Failed. An empty
// result means nothing was done for the query, and the caller should use Exchange. That covers
// malformed queries, reject and predefined rules, a missing server and debug logging. `forward`
// may be null when only the cache is wanted.
adapter::DNSRouter::AtOnce Router::AnswerAtOnce(const Context& ctx, const adapter::InboundContext& metadata,
                                                adapter::InboundContext& scratch, Bytes query, std::span<uint8_t> out,
                                                ForwardedQuery* forward) {
  // The debug trail of an exchange is written by Exchange alone.
  if (logger_->Wants(log::kLevelDebug)) return {};
  Header h;
  Question q;
  if (!ReadHeader(query, h) || h.qdcount != 1 || !ReadQuestion(query, q)) return {};
  adapter::DNSQueryOptions options;
  // Without rules the default server answers; it is read without taking
  // the manager's lock or a reference, which every thread answering from
  // the cache would otherwise pass between them. A query sent on takes a
  // reference.
  const adapter::DNSTransport* transport = nullptr;
  adapter::DNSTransportPtr owned;
  adapter::DNSTransportManager* transports = nullptr;
  bool checked = false;
  if (rules_.empty()) {
    transports = Transports();
    if (transports) transport = transports->DefaultUnowned();
    // Falls back to the counted reference when the manager has no unowned pointer to give.
    if (transports && !transport) {
      owned = transports->Default();
      transport = owned.get();
    }
    if (transport) ApplyLegacy(*transport, options);
  } else {
    // Assigning over the last query's copy keeps its strings' capacity.
    scratch = metadata;
    SetQueryFields(scratch, q);
    const bool address_query = q.type == kTypeA || q.type == kTypeAAAA || q.type == kTypeHTTPS;
    Match match = MatchDNS(ctx, scratch, true, -1, address_query, options);
    if (match.rule && !match.transport) return {};  // reject and predefined replies
    // Remembered because a rejected answer would have to restart the rule walk, which the
    // forwarding path cannot do.
    checked = match.rule && match.rule->WithAddressLimit();
    owned = std::move(match.transport);
    transport = owned.get();
  }
  if (!transport) return {};
  if (options.strategy == DomainStrategy::kAsIs) options.strategy = default_strategy_;
  AtOnce out_of_cache;
  // The strategy must be settled before this call, as the client gets it with the options; zero
  // bytes written means a miss.
  out_of_cache.written = client_.AnswerFromCache(ctx, *transport, query, q, options, out);
  if (out_of_cache.written) {
    RecordReverse(transport, out.first(out_of_cache.written));
    return out_of_cache;
  }
  // An answer check may send the query on to later rules: only Exchange
  // does that.
  if (!forward || checked) return {};
  // `owned` is empty only when `transport` came from DefaultUnowned, so `transports` is not null
  // here. The reference keeps the server alive while the query is under way.
  if (!owned) owned = transports->Default();
  // The default changed meanwhile: the caller's exchange asks the new one.
  if (owned.get() != transport) return {};
  // Stores a bare pointer, so the router must outlive the forwarded query. It is set before
  // Forward so that the query already knows where to report.
  forward->finisher = this;
  out_of_cache.forwarded = client_.Forward(std::move(owned), query, q, options, *forward);
  return out_of_cache;
}

// Ends a forwarded query that got a reply. If the client cannot finish it, the query goes to
// Failed instead, so the sink hears either Deliver or Fail, not both.
void Router::Answered(ForwardedQuery& query, network::Buffer& answer) {
  if (Error err = client_.FinishForward(query, answer)) {
    Failed(query, err);
    return;
  }
  RecordReverse(query.transport.get(), BufferBytes(answer));
  // Moved into a local so that the sink lives through the call while the query no longer holds it.
  // The transport is read before this point, ahead of handing the query to the sink.
  std::shared_ptr<ForwardSink> sink = std::move(query.sink);
  sink->Deliver(query, answer);
}

void Router::Failed(ForwardedQuery& query, const Error& err) {
  // The client lets go of the query before the sink hears of the failure, since the sink takes
  // over from there.
  client_.AbandonForward(query);
  if (logger_->Wants(log::kLevelError)) {
    Question q;
    if (ReadQuestion(query.Wire(), q))
      logger_->ErrorContext(query.ctx, Wrap("exchange failed for " + QuestionText(q), err).Text());
  }
  std::shared_ptr<ForwardSink> sink = std::move(query.sink);
  sink->Fail(query, err);
}

// Answers one wire query in full. A malformed query gets a FORMERR message as a normal result,
// while a failed exchange or a drop rule gives an error. A transport set by the caller bypasses
// the rules; otherwise the loop matches a rule, asks its server and moves to later rules while
// answers are rejected.
network::Task<Result<adapter::DNSMessage>> Router::Exchange(Context ctx, adapter::DNSMessage query,
                                                            adapter::DNSQueryOptions options) {
  Header h;
  if (!ReadHeader(query, h) || h.qdcount != 1) {
    logger_->WarnContext(ctx, "bad question size: ", h.qdcount);
    co_return FormatErrorReply(query);
  }
  Question q;
  if (!ReadQuestion(query, q)) co_return FormatErrorReply(query);
  // The text is built only when a debug or error line could use it, which spares the work on busy
  // servers.
  const std::string question =
      logger_->Wants(log::kLevelDebug) || logger_->Wants(log::kLevelError) ? QuestionText(q) : std::string();
  logger_->DebugContext(ctx, "exchange ", question);
  auto [query_ctx, metadata] = adapter::ExtendContext(ctx);
  SetQueryFields(*metadata, q);

  ExchangeResult result;
  adapter::DNSTransportPtr used;
  if (options.transport) {
    used = options.transport;
    ApplyLegacy(*used, options);
    if (options.strategy == DomainStrategy::kAsIs) options.strategy = default_strategy_;
    // The null check means no answer is rejected on address grounds, so there is no retry.
    result = co_await client_.Exchange(query_ctx, used, query, options, nullptr);
  } else {
    int previous = -1;
    const bool address_query = IsAddressQuery(query);
    while (true) {
      // The first attempt works on the call's own record; a later one on a
      // fresh copy of the caller's, so no attempt sees another's matches.
      Context attempt = query_ctx;
      if (previous >= 0) {
        auto [again, record] = adapter::ExtendContext(ctx);
        SetQueryFields(*record, q);
        attempt = std::move(again);
      }
      // Copied per attempt, so settings from the rules of a rejected attempt do not carry over
      // into the next.
      adapter::DNSQueryOptions attempt_options = options;
      Match match = MatchDNS(attempt, *adapter::ContextFrom(attempt), true, previous, address_query, attempt_options);
      if (match.rule && !match.transport) {
        adapter::RuleActionPtr action = match.rule->Action();
        if (action->Kind() == adapter::RuleActionKind::kReject) {
          if (static_cast<const adapter::RuleActionReject&>(*action).method == adapter::RejectMethod::kDrop)
            co_return adapter::ErrDropByRule();
          // Unlike a drop, which hands the caller an error and no message, other reject methods
          // answer with REFUSED.
          co_return RefusedReply(query, q);
        }
        auto reply = PredefinedResponse(static_cast<const adapter::RuleActionPredefined&>(*action), query);
        if (!reply) co_return reply.error();
        co_return std::move(*reply);
      }
      if (!match.transport) co_return Error::New("missing default DNS server");
      ResponseCheck check = AddressLimitCheck(attempt, match.rule);
      if (attempt_options.strategy == DomainStrategy::kAsIs) attempt_options.strategy = default_strategy_;
      used = match.transport;
      result = co_await client_.Exchange(attempt, used, query, attempt_options, check);
      if (result.err) {
        if (result.err.Is(ErrResponseRejectedCached()))
          logger_->DebugContext(ctx, Wrap("response rejected for " + question, result.err).Text(), " (cached)");
        else if (result.err.Is(ErrResponseRejected()))
          logger_->DebugContext(ctx, Wrap("response rejected for " + question, result.err).Text());
        else
          logger_->ErrorContext(ctx, Wrap("exchange failed for " + question, result.err).Text());
      }
      // Only a rejected answer leads to later rules; a timeout or server error ends the loop. If
      // rule 1 is rejected, `previous` becomes 1 and matching resumes at rule 2. The index grows
      // each round and the default server has no check, so the loop ends.
      if (check && result.err.Is(ErrResponseRejected())) {
        previous = match.index;
        continue;
      }
      break;
    }
  }
  if (result.err) co_return result.err;
  // Runs after the error test, so failed exchanges leave no reverse entries; `used` names the
  // server of the last attempt.
  RecordReverse(used.get(), result.msg);
  co_return std::move(result.msg);
}

// Resolves a domain to addresses with the same rule walk as Exchange, but without fakeip servers
// and with address-limit rules always considered. Success means at least one address, because an
// empty list is turned into an error at the end.
network::Task<Result<std::vector<boost::asio::ip::address>>> Router::Lookup(Context ctx, std::string domain,
                                                                            adapter::DNSQueryOptions options) {
  logger_->DebugContext(ctx, "lookup domain ", Escape(domain));
  auto [query_ctx, metadata] = adapter::ExtendContext(ctx);
  metadata->destination = {};
  metadata->domain = FqdnToDomain(domain);
  Result<Addresses> result = Addresses{};
  if (options.transport) {
    ApplyLegacy(*options.transport, options);
    if (options.strategy == DomainStrategy::kAsIs) options.strategy = default_strategy_;
    result = co_await client_.Lookup(query_ctx, options.transport, domain, options, nullptr);
  } else {
    int previous = -1;
    while (true) {
      // Each attempt gets its own context made from query_ctx, so matches recorded by one are not
      // seen by the next.
      Context attempt = adapter::OverrideContext(query_ctx);
      adapter::DNSQueryOptions attempt_options = options;
      Match match = MatchDNS(attempt, *adapter::ContextFrom(attempt), false, previous, true, attempt_options);
      if (match.rule && !match.transport) {
        adapter::RuleActionPtr action = match.rule->Action();
        if (action->Kind() == adapter::RuleActionKind::kReject)
          co_return adapter::RejectedError(static_cast<adapter::RuleActionReject&>(*action).RejectError(&attempt));
        const auto& predefined = static_cast<const adapter::RuleActionPredefined&>(*action);
        // A code other than NOERROR becomes an error. Otherwise the records are built against a
        // made-up A query, whose name lets wildcard owners match; "a.b" and "a.b." both become
        // "a.b.". The type does not narrow the result, as MessageToAddresses collects IPv4 and
        // IPv6 alike.
        if (predefined.rcode != kRcodeSuccess) {
          result = RcodeError(predefined.rcode);
        } else if (auto reply = PredefinedResponse(predefined, NewQuery(FqdnToDomain(domain) + ".", kTypeA))) {
          result = MessageToAddresses(*reply);
        } else {
          result = reply.error();
        }
        break;
      }
      if (!match.transport) {
        // Leaves the loop instead of returning, so the failure is logged and wrapped below like
        // the others.
        result = Error::New("missing default DNS server");
        break;
      }
      ResponseCheck check = AddressLimitCheck(attempt, match.rule);
      if (attempt_options.strategy == DomainStrategy::kAsIs) attempt_options.strategy = default_strategy_;
      result = co_await client_.Lookup(attempt, match.transport, domain, attempt_options, check);
      // Without a check the first result is final. With one, any failure moves on to later rules,
      // not just a rejected answer as in Exchange.
      if (!check || result) break;
      LogLookupFailure(ctx, domain, result.error());
      previous = match.index;
    }
  }
  if (result && result->empty()) result = Error::New("empty result");
  if (!result) {
    LogLookupFailure(ctx, domain, result.error());
    co_return Wrap("lookup " + Escape(domain), result.error());
  }
  logger_->InfoContext(ctx, "lookup succeed for ", Escape(domain), ": ", JoinAddresses(*result));
  co_return result;
}

// Rejections are a normal step of the rule walk and go to debug level; other failures are errors.
// The cached kind is tested first so that it gets its own text.
void Router::LogLookupFailure(const Context& ctx, const std::string& domain, const Error& err) {
  if (err.Is(ErrResponseRejectedCached()))
    logger_->DebugContext(ctx, "response rejected for ", Escape(domain), " (cached)");
  else if (err.Is(ErrResponseRejected()))
    logger_->DebugContext(ctx, "response rejected for ", Escape(domain));
  else
    logger_->ErrorContext(ctx, Wrap("lookup failed for " + Escape(domain), err).Text());
}

void Router::ClearCache() { client_.ClearCache(); }

// Drops cached answers and then resets each server. The reverse table is left as it is, and
// without a manager there is nothing more to reset.
void Router::ResetNetwork() {
  ClearCache();
  if (auto transports = Transports())
    for (const auto& t : transports->Transports()) t->Reset();
}

// Leaves the client options at their defaults, so the constructor fills them from `dns`. The
// router has no rules yet: Initialize must follow, then Start.
std::shared_ptr<Router> NewRouter(const Context& ctx, log::ObservableFactory& log_factory,
                                  const option::DNSOptions& dns, DNSRuleFactory rule_factory) {
  return std::make_shared<Router>(ctx, log_factory.NewLogger("dns"), dns, std::move(rule_factory));
}

}  // namespace quorlane::dns
