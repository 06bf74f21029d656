// The DNS router: the core's single entry for name resolution. It walks the
// DNS rules to pick a server and the query's settings, carries out the
// rule actions, hands the exchange to the DNS client, tries later rules
// when an address-limited rule rejects an answer, and keeps the optional
// reverse map from answered addresses to names.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/adapter/dns.h"
#include "core/adapter/inbound_context.h"
#include "core/dns/cache.h"
#include "core/dns/client.h"
#include "core/dns/forward.h"
#include "core/dns/rule.h"
#include "core/log/factory.h"
#include "core/option/options.h"

namespace quorlane::dns {

class Router final : public adapter::DNSRouter, public ForwardFinisher {
 public:
  // Without a rule factory every configured rule keeps its place and
  // matches nothing.
  Router(const Context& ctx, log::ContextLoggerPtr logger, const option::DNSOptions& dns,
         DNSRuleFactory rule_factory = nullptr, ClientOptions client = {});

  // Builds the DNS rules of the section.
  Error Initialize(const option::DNSOptions& dns);
  // Adds a rule built elsewhere (tests, callers with their own rules).
  void AppendRule(DNSRulePtr rule) { rules_.push_back(std::move(rule)); }

  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  network::Task<Result<adapter::DNSMessage>> Exchange(Context ctx, adapter::DNSMessage query,
                                                      adapter::DNSQueryOptions options) override;
  AtOnce AnswerAtOnce(const Context& ctx, const adapter::InboundContext& metadata, adapter::InboundContext& scratch,
                      Bytes query, std::span<uint8_t> out, ForwardedQuery* forward) override;
  network::Task<Result<std::vector<boost::asio::ip::address>>> Lookup(Context ctx, std::string domain,
                                                                      adapter::DNSQueryOptions options) override;
  std::optional<std::string> LookupReverseMapping(const boost::asio::ip::address& address) override;
  void ClearCache() override;
  void ResetNetwork() override;

  Client& client() { return client_; }

  // A forwarded query's end: the client's work on the answer, the reverse
  // map, then the asker.
  void Answered(ForwardedQuery& query, network::Buffer& answer) override;
  void Failed(ForwardedQuery& query, const Error& err) override;

 private:
  struct Match {
    adapter::DNSTransportPtr transport;
    DNSRulePtr rule;
    int index = -1;
  };
  // `metadata` is the query's record, `ctx` the one logged with.
  Match MatchDNS(const Context& ctx, adapter::InboundContext& metadata, bool allow_fakeip, int previous,
                 bool address_query, adapter::DNSQueryOptions& options);
  // Fills the query's fields of a connection's record.
  static void SetQueryFields(adapter::InboundContext& metadata, const Question& q);
  ResponseCheck AddressLimitCheck(const Context& ctx, const DNSRulePtr& rule);
  // Fills an unset strategy and subnet from a server's legacy settings.
  static void ApplyLegacy(const adapter::DNSTransport& transport, adapter::DNSQueryOptions& options);
  void LogLookupFailure(const Context& ctx, const std::string& domain, const Error& err);
  void RecordReverse(const adapter::DNSTransport* transport, Bytes answer);
  adapter::DNSTransportManager* Transports() const;

  Context ctx_;
  log::ContextLoggerPtr logger_;
  DNSRuleFactory rule_factory_;
  Client client_;
  std::vector<DNSRulePtr> rules_;
  option::DomainStrategy default_strategy_;
  std::unique_ptr<AnswerCache> reverse_;
  mutable std::mutex transports_mu_;
  mutable std::shared_ptr<adapter::DNSTransportManager> transports_;  // under transports_mu_
  mutable std::atomic<adapter::DNSTransportManager*> transports_known_{nullptr};
};

// Logs as "dns"; the DNS transport manager must be registered before it.
std::shared_ptr<Router> NewRouter(const Context& ctx, log::ObservableFactory& log_factory,
                                  const option::DNSOptions& dns, DNSRuleFactory rule_factory = nullptr);

}  // namespace quorlane::dns
