// What routing decided for one flow, as a value: the rule walk computes
// it, and the flow's session acts on it (refuses the flow, answers its DNS
// itself, hands it to another inbound or to an outbound, or has the
// connection manager dial and relay it).
#pragma once

#include <cstdint>

#include "core/adapter/dns.h"
#include "core/adapter/inbound.h"
#include "core/adapter/outbound.h"
#include "core/adapter/rule.h"
#include "core/common/error.h"

namespace quorlane::route {

struct Verdict {
  enum class Kind : uint8_t {
    kPending,    // a rule must wait (resolve, sniff) before the flow is decided
    kRefuse,     // a reject rule or a failure: `err` says which and why
    kHijackDNS,  // the flow's DNS is answered here
    kDetour,     // `inbound` takes the flow as its own
    kSink,       // `outbound` takes the flow itself
    kOutbound,   // the connection manager dials through `outbound`
  };
  Kind kind = Kind::kPending;
  Error err;
  adapter::InboundPtr inbound;
  adapter::OutboundPtr outbound;
  std::shared_ptr<adapter::DNSRouter> dns_router;  // kHijackDNS
  adapter::RulePtr rule;  // the deciding rule; null for the default outbound

  static Verdict Refuse(Error e) {
    Verdict v;
    v.kind = Kind::kRefuse;
    v.err = std::move(e);
    return v;
  }
  static Verdict Refuse(std::string text) { return Refuse(Error::New(std::move(text))); }
};

}  // namespace quorlane::route
