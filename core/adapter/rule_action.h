// The actions of route and DNS rules: a closed set of records that the
// routers dispatch on once by `Kind`, never by comparing `Type` texts.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/sniffer.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/network/socksaddr.h"
#include "core/constant/network.h"
#include "core/dnsmsg/record.h"
#include "core/option/domain_strategy.h"
#include "core/option/netip.h"

namespace quorlane::log {
class ContextLogger;
}

namespace quorlane::adapter {

enum class RuleActionKind : uint8_t {
  kRoute,
  kRouteOptions,
  kDirect,
  kBypass,
  kReject,
  kHijackDNS,
  kSniff,
  kResolve,
  kDNSRoute,
  kDNSRouteOptions,
  kPredefined,
};

class RuleAction {
 public:
  virtual ~RuleAction() = default;
  RuleActionKind Kind() const { return kind_; }
  // "route", "route-options", "direct", "bypass", "reject", "hijack-dns",
  // "sniff", "resolve" or "predefined".
  virtual std::string Type() const = 0;
  // The action's text in match log lines and the controller's lists.
  virtual std::string String() const = 0;

 protected:
  explicit RuleAction(RuleActionKind kind) : kind_(kind) {}

 private:
  const RuleActionKind kind_;
};
using RuleActionPtr = std::shared_ptr<RuleAction>;

// What a matched "route", "route-options" or "bypass" rule changes about
// how the flow is sent on; a field at its zero is unset.
struct RouteOptions {
  network::Socksaddr override_address;  // an IP address or a domain, port 0
  uint16_t override_port = 0;
  std::optional<constant::NetworkStrategy> network_strategy;
  std::vector<constant::InterfaceType> network_type;
  std::vector<constant::InterfaceType> fallback_network_type;
  std::chrono::nanoseconds fallback_delay{0};
  bool udp_disable_domain_unmapping = false;
  bool udp_connect = false;
  std::chrono::nanoseconds udp_timeout{0};
  bool tls_fragment = false;
  std::chrono::nanoseconds tls_fragment_fallback_delay{0};
  bool tls_record_fragment = false;

  // One text per set field, in a fixed order, for the text forms.
  std::vector<std::string> Descriptions() const;
};

class RuleActionRoute final : public RuleAction {
 public:
  RuleActionRoute() : RuleAction(RuleActionKind::kRoute) {}
  std::string Type() const override { return "route"; }
  std::string String() const override;
  std::string outbound;
  RouteOptions options;
};

class RuleActionRouteOptions final : public RuleAction {
 public:
  RuleActionRouteOptions() : RuleAction(RuleActionKind::kRouteOptions) {}
  std::string Type() const override { return "route-options"; }
  std::string String() const override;
  RouteOptions options;
};

class RuleActionBypass final : public RuleAction {
 public:
  RuleActionBypass() : RuleAction(RuleActionKind::kBypass) {}
  std::string Type() const override { return "bypass"; }
  std::string String() const override;
  std::string outbound;  // may be empty
  RouteOptions options;
};

// Dials with settings of its own; matching logs it and goes on.
class RuleActionDirect final : public RuleAction {
 public:
  RuleActionDirect() : RuleAction(RuleActionKind::kDirect) {}
  std::string Type() const override { return "direct"; }
  std::string String() const override { return "direct" + description; }
  std::shared_ptr<void> dialer;  // the dialer built from the settings
  std::string description;       // "", "(a)", "(a,b)" or "(a,b,...)"
};

// How "reject" refuses a flow: a reset (dropping under a flood), a
// silent drop, or an answer of the protocol's own ("reply").
enum class RejectMethod : uint8_t { kDefault, kDrop, kReply };
// "default", "drop", "reply".
std::string_view RejectMethodName(RejectMethod method);
std::optional<RejectMethod> RejectMethodFromName(std::string_view name);

// Refuses the flow. Its window of rejection times turns a flood of resets
// into silent drops; the window has its own lock.
class RuleActionReject final : public RuleAction {
 public:
  using Clock = std::chrono::steady_clock;
  RuleActionReject() : RuleAction(RuleActionKind::kReject) {}
  std::string Type() const override { return "reject"; }
  std::string String() const override;
  // The refusal for one flow; none for method "reply". `ctx` may be null
  // (no flood log line then).
  Error RejectError(const Context* ctx);

  RejectMethod method = RejectMethod::kDefault;
  bool no_drop = false;
  std::shared_ptr<log::ContextLogger> logger;
  // Replaceable for tests.
  Clock::time_point (*now)() = &Clock::now;

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> drop_counter_;
};

class RuleActionHijackDNS final : public RuleAction {
 public:
  RuleActionHijackDNS() : RuleAction(RuleActionKind::kHijackDNS) {}
  std::string Type() const override { return "hijack-dns"; }
  std::string String() const override { return "hijack-dns"; }
};

class RuleActionSniff final : public RuleAction {
 public:
  RuleActionSniff() : RuleAction(RuleActionKind::kSniff) {}
  std::string Type() const override { return "sniff"; }
  std::string String() const override;
  std::vector<std::string> sniffer_names;
  std::vector<StreamSniffer> stream_sniffers;
  std::vector<PacketSniffer> packet_sniffers;
  std::chrono::nanoseconds timeout{0};  // 0: the stream sniff's default
};

// The DNS query settings that "resolve" and the DNS actions carry.
struct DNSActionOptions {
  option::DomainStrategy strategy = option::DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<option::Prefix> client_subnet;
};

class RuleActionResolve final : public RuleAction {
 public:
  RuleActionResolve() : RuleAction(RuleActionKind::kResolve) {}
  std::string Type() const override { return "resolve"; }
  std::string String() const override;
  std::string server;  // empty: the DNS rules choose
  DNSActionOptions options;
};

class RuleActionDNSRoute final : public RuleAction {
 public:
  RuleActionDNSRoute() : RuleAction(RuleActionKind::kDNSRoute) {}
  std::string Type() const override { return "route"; }
  std::string String() const override;
  std::string server;
  DNSActionOptions options;
};

class RuleActionDNSRouteOptions final : public RuleAction {
 public:
  RuleActionDNSRouteOptions() : RuleAction(RuleActionKind::kDNSRouteOptions) {}
  std::string Type() const override { return "route-options"; }
  std::string String() const override;
  DNSActionOptions options;
};

// A fixed DNS reply.
class RuleActionPredefined final : public RuleAction {
 public:
  RuleActionPredefined() : RuleAction(RuleActionKind::kPredefined) {}
  std::string Type() const override { return "predefined"; }
  std::string String() const override;
  int rcode = 0;
  std::vector<dnsmsg::Record> answer;
  std::vector<dnsmsg::Record> ns;
  std::vector<dnsmsg::Record> extra;
};

}  // namespace quorlane::adapter
