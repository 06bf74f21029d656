// The rule items over the connection's metadata record: connection
// fields, the destination's name and addresses, ports, and the owning
// process. Each constructor that can fail returns the item's own error;
// the rule constructors put their context text in front.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/network/ip_range_set.h"
#include "core/common/result.h"
#include "core/common/succinct/domain_set.h"
#include "core/route/rule/rule_item.h"

namespace quorlane::rule {

using RuleItemPtr = std::unique_ptr<RuleItem>;

// Which field of the record an exact-string item compares.
enum class StringField { kInbound, kAuthUser, kProtocol, kClient };
RuleItemPtr NewStringItem(StringField field, std::vector<std::string> values);
// The flow's network ("tcp", "udp", "icmp") among `names`.
RuleItemPtr NewNetworkItem(std::vector<std::string> names);

RuleItemPtr NewIPVersionItem(bool ipv6);
Result<RuleItemPtr> NewIPCIDRItem(bool is_source, const std::vector<std::string>& entries);
Result<RuleItemPtr> NewDomainItem(const std::vector<std::string>& names, const std::vector<std::string>& suffixes);
// Over a ready set read from a binary rule set; text "domain/domain_suffix=<binary>".
RuleItemPtr NewDomainSetItem(std::shared_ptr<const succinct::DomainSet> set);
RuleItemPtr NewAdGuardDomainItem(std::shared_ptr<const succinct::DomainSet> set);
// Over a ready address set; text "ip_cidr=<binary>" or "source_ip_cidr=<binary>".
RuleItemPtr NewIPCIDRSetItem(bool is_source, std::shared_ptr<const network::IPRangeSet> set);
// What the IP-CIDR items offer besides matching: the set they test, for the
// rule sets' address-set extraction.
class IPCIDRSetHolder {
 public:
  virtual ~IPCIDRSetHolder() = default;
  virtual const std::shared_ptr<const network::IPRangeSet>& IPSet() const = 0;
};
RuleItemPtr NewDomainKeywordItem(std::vector<std::string> keywords);
Result<RuleItemPtr> NewDomainRegexItem(const std::vector<std::string>& expressions);
RuleItemPtr NewIPIsPrivateItem(bool is_source);
RuleItemPtr NewIPAcceptAnyItem();
RuleItemPtr NewPortItem(bool is_source, const std::vector<uint16_t>& ports);
Result<RuleItemPtr> NewPortRangeItem(bool is_source, const std::vector<std::string>& ranges);
RuleItemPtr NewProcessNameItem(std::vector<std::string> names);
RuleItemPtr NewProcessPathItem(std::vector<std::string> paths);
Result<RuleItemPtr> NewProcessPathRegexItem(const std::vector<std::string>& expressions);
RuleItemPtr NewPackageNameItem(std::vector<std::string> names);
RuleItemPtr NewUserItem(std::vector<std::string> users);
RuleItemPtr NewUserIdItem(const std::vector<int32_t>& ids);
RuleItemPtr NewQueryTypeItem(const std::vector<uint16_t>& types);
// The DNS rules' "outbound" (deprecated; the caller reports the note).
RuleItemPtr NewOutboundItem(const std::vector<std::string>& tags);

// Whether an address is private, loopback, multicast, link-local or
// unspecified (an IPv4-mapped address judged by its IPv4 form).
bool IsNonPublic(const boost::asio::ip::address& addr);

// "bad port range": the shared error of the port-range items.
const Error& ErrBadPortRange();

}  // namespace quorlane::rule
