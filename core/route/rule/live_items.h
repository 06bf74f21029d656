// The rule items that answer from live state: the controller's clash
// mode, the network manager's interfaces and Wi-Fi state, and outbounds'
// preferred routes. They ask the service at every match and cache nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/adapter/network_manager.h"
#include "core/common/context.h"
#include "core/route/rule/items.h"

namespace quorlane::rule {

using NetworkManagerPtr = std::shared_ptr<adapter::NetworkManager>;

RuleItemPtr NewClashModeItem(const Context& ctx, std::string mode);
RuleItemPtr NewNetworkTypeItem(NetworkManagerPtr network, std::vector<constant::InterfaceType> types);
RuleItemPtr NewNetworkIsExpensiveItem(NetworkManagerPtr network);
RuleItemPtr NewNetworkIsConstrainedItem(NetworkManagerPtr network);
RuleItemPtr NewWIFISSIDItem(NetworkManagerPtr network, std::vector<std::string> ssids);
RuleItemPtr NewWIFIBSSIDItem(NetworkManagerPtr network, std::vector<std::string> bssids);
// Per interface name (or type), the prefixes one of its addresses must
// overlap; every configured name (type) must pass.
RuleItemPtr NewInterfaceAddressItem(NetworkManagerPtr network,
                                    std::vector<std::pair<std::string, std::vector<option::Prefix>>> entries);
RuleItemPtr NewNetworkInterfaceAddressItem(
    NetworkManagerPtr network, std::vector<std::pair<constant::InterfaceType, std::vector<option::Prefix>>> entries);
// Every prefix must overlap an address of the default interface.
RuleItemPtr NewDefaultInterfaceAddressItem(NetworkManagerPtr network, std::vector<option::Prefix> prefixes);
RuleItemPtr NewPreferredByItem(const Context& ctx, std::vector<std::string> tags);

// Both valid, of one family, and equal in the first min(length) bits.
bool PrefixesOverlap(const option::Prefix& a, const option::Prefix& b);

}  // namespace quorlane::rule
