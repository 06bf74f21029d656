/*
 * Provides rule items that look at the state of the machine and the running services rather than
 * at the connection, so their Match functions ignore both arguments. Network items receive their
 * manager at construction and query it or its monitor on each match, which lets an answer change
 * while the rules stay the same. The Clash mode and preferred-by items hold a context and look up
 * their service in Start(), which has to run before matching. Where a needed service or interface
 * is absent, the item does not match.
 */
#include "core/route/rule/live_items.h"

#include <algorithm>
#include <unordered_set>

#include "core/adapter/clash_server.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/wifi.h"
#include "core/common/service/registry.h"
#include "core/route/rule/item_text.h"

namespace quorlane::rule {
namespace {

// Compares without regard to case, one byte at a time, so texts of different length are unequal at
// once. The cast to unsigned char is needed because std::tolower is undefined for negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::vector<std::string> TypeNames(const std::vector<constant::InterfaceType>& types) {
  std::vector<std::string> out;
  for (auto t : types) out.push_back(constant::InterfaceTypeName(t));
  return out;
}

std::string PrefixList(const std::vector<option::Prefix>& prefixes) {
  std::vector<std::string> texts;
  for (const auto& p : prefixes) texts.push_back(p.String());
  return fmt::format("{}", fmt::join(texts, ","));
}

// True when at least one pair from the two lists overlaps; if either list is empty, there is no
// pair and the answer is no.
bool AnyOverlap(const std::vector<option::Prefix>& addresses, const std::vector<option::Prefix>& prefixes) {
  for (const auto& a : addresses)
    for (const auto& p : prefixes)
      if (PrefixesOverlap(a, p)) return true;
  return false;
}

// Matches while the Clash server's current mode equals the configured one, ignoring case.
class ClashModeItem final : public RuleItem {
 public:
  ClashModeItem(Context ctx, std::string mode) : ctx_(std::move(ctx)), mode_(std::move(mode)) {}
  Error Start() override {
    // Until this lookup has run, or if it finds no server, `server_` is null and Match answers no.
    // The mode itself is not stored but read again at each match.
    server_ = service::FromContext<adapter::ClashServer>(ctx_);
    return {};
  }
  bool Match(const adapter::InboundContext&, const adapter::RuleWalk&) const override { return server_ && EqualFold(server_->Mode(), mode_); }
  std::string String() const override { return "clash_mode=" + mode_; }

 private:
  Context ctx_;
  std::string mode_;
  std::shared_ptr<adapter::ClashServer> server_;
};

// Tests one property of the current default interface: its type, or its expensive or constrained
// flag. The type list is used only by kType and stays empty for the other two.
class DefaultInterfaceItem final : public RuleItem {
 public:
  enum class Kind { kType, kExpensive, kConstrained };
  DefaultInterfaceItem(NetworkManagerPtr network, Kind kind, std::vector<constant::InterfaceType> types = {})
      : network_(std::move(network)), kind_(kind), types_(std::move(types)) {}
  bool Match(const adapter::InboundContext&, const adapter::RuleWalk&) const override {
    if (!network_) return false;
    // Fetched on each match, so a switch of the default interface takes effect without rebuilding
    // the item. Having no default interface means no match.
    auto iface = network_->DefaultNetworkInterface();
    if (!iface) return false;
    switch (kind_) {
      case Kind::kType:
        return std::find(types_.begin(), types_.end(), iface->type) != types_.end();
      case Kind::kExpensive:
        return iface->expensive;
      case Kind::kConstrained:
        return iface->constrained;
    }
    return false;
  }
  std::string String() const override {
    switch (kind_) {
      case Kind::kType:
        return ListText("network_type=", TypeNames(types_));
      case Kind::kExpensive:
        return "network_is_expensive=true";
      case Kind::kConstrained:
        return "network_is_constrained=true";
    }
    return "";
  }

 private:
  NetworkManagerPtr network_;
  Kind kind_;
  std::vector<constant::InterfaceType> types_;
};

// Compares the current Wi-Fi network's SSID or BSSID with the configured values, depending on
// `bssid_`.
class WIFIItem final : public RuleItem {
 public:
  WIFIItem(NetworkManagerPtr network, bool bssid, std::vector<std::string> values)
      : network_(std::move(network)), bssid_(bssid), values_(std::move(values)) {
    // BSSIDs are normalised so that different spellings of one address meet in the set; SSIDs are
    // taken exactly. `values_` keeps the configured spelling for String().
    for (const auto& v : values_) set_.insert(bssid_ ? adapter::NormalizeWIFIBSSID(v) : v);
  }
  bool Match(const adapter::InboundContext&, const adapter::RuleWalk&) const override {
    if (!network_) return false;
    const adapter::WIFIState state = network_->WIFIState();
    // The state's BSSID is looked up as delivered, so it has to be in the same form that
    // NormalizeWIFIBSSID produces.
    return set_.contains(bssid_ ? state.bssid : state.ssid);
  }
  std::string String() const override { return ListText(bssid_ ? "wifi_bssid=" : "wifi_ssid=", values_); }

 private:
  NetworkManagerPtr network_;
  bool bssid_;
  std::vector<std::string> values_;
  std::unordered_set<std::string> set_;
};

// Requires every configured interface to exist and to have an address overlapping at least one of
// its own prefixes. Entries are thus combined with "and", the prefixes within an entry with "or".
class InterfaceAddressItem final : public RuleItem {
 public:
  InterfaceAddressItem(NetworkManagerPtr network, std::vector<std::pair<std::string, std::vector<option::Prefix>>> e)
      : network_(std::move(network)), entries_(std::move(e)) {}
  bool Match(const adapter::InboundContext&, const adapter::RuleWalk&) const override {
    if (!network_) return false;
    // One list serves all entries, so they are judged against the same state.
    const auto interfaces = network_->Interfaces();
    for (const auto& entry : entries_) {
      auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.name == entry.first; });
      // The first entry that fails decides the result. With no entries the loop is skipped and the
      // item matches.
      if (it == interfaces.end() || !AnyOverlap(it->addresses, entry.second)) return false;
    }
    return true;
  }
  std::string String() const override {
    std::vector<std::string> parts;
    for (const auto& [name, prefixes] : entries_) parts.push_back(name + "=" + PrefixList(prefixes));
    return fmt::format("interface_address=[{}]", fmt::join(parts, " "));
  }

 private:
  NetworkManagerPtr network_;
  std::vector<std::pair<std::string, std::vector<option::Prefix>>> entries_;
};

// Works like the item for named interfaces but selects by type: each entry needs some interface of
// that type with an overlapping address. Different interfaces may satisfy different entries.
class NetworkInterfaceAddressItem final : public RuleItem {
 public:
  NetworkInterfaceAddressItem(NetworkManagerPtr network,
                              std::vector<std::pair<constant::InterfaceType, std::vector<option::Prefix>>> e)
      : network_(std::move(network)), entries_(std::move(e)) {}
  bool Match(const adapter::InboundContext&, const adapter::RuleWalk&) const override {
    if (!network_) return false;
    const auto interfaces = network_->NetworkInterfaces();
    std::vector<std::string> mine;
    // The names the monitor reports as its own are left out of the search below. Without a monitor
    // the list stays empty and no interface is excluded.
    if (auto monitor = network_->InterfaceMonitor()) mine = monitor->MyInterfaces();
    for (const auto& entry : entries_) {
      const bool found = std::any_of(interfaces.begin(), interfaces.end(), [&](const adapter::NetworkInterface& i) {
        // Type and address must both hold for the same interface; a type match on one and an
        // address match on another do not add up.
        return std::find(mine.begin(), mine.end(), i.name) == mine.end() && i.type == entry.first &&
               AnyOverlap(i.addresses, entry.second);
      });
      if (!found) return false;
    }
    return true;
  }
  std::string String() const override {
    std::vector<std::string> parts;
    for (const auto& [type, prefixes] : entries_)
      parts.push_back(constant::InterfaceTypeName(type) + "=" + PrefixList(prefixes));
    return fmt::format("network_interface_address=[{}]", fmt::join(parts, " "));
  }

 private:
  NetworkManagerPtr network_;
  std::vector<std::pair<constant::InterfaceType, std::vector<option::Prefix>>> entries_;
};

// Tests the addresses of the default interface, as reported by the interface monitor.
class DefaultInterfaceAddressItem final : public RuleItem {
 public:
  // Takes the monitor once, at construction, and does not keep the manager. If there is no manager
  // or no monitor at that moment, the item never matches.
  DefaultInterfaceAddressItem(NetworkManagerPtr network, std::vector<option::Prefix> prefixes)
      : monitor_(network ? network->InterfaceMonitor() : nullptr), prefixes_(std::move(prefixes)) {}
  bool Match(const adapter::InboundContext&, const adapter::RuleWalk&) const override {
    if (!monitor_) return false;
    auto iface = monitor_->DefaultInterface();
    if (!iface) return false;
    for (const auto& p : prefixes_)
      if (!AnyOverlap(iface->addresses, {p})) return false;
    return true;
  }
  std::string String() const override {
    std::vector<std::string> texts;
    for (const auto& p : prefixes_) texts.push_back(p.String());
    return ListText("default_interface_address=", texts, ListStyle::kAbridged);
  }

 private:
  std::shared_ptr<adapter::InterfaceMonitor> monitor_;
  std::vector<option::Prefix> prefixes_;
};

// No outbound type of this system offers preferred routes, so a rule
// that names one fails at start.
class PreferredByItem final : public RuleItem {
 public:
  PreferredByItem(Context ctx, std::vector<std::string> tags) : ctx_(std::move(ctx)), tags_(std::move(tags)) {}
  // Ends at the first tag in either case; the lookup only decides whether the error says that the
  // outbound is missing or that its type is unsuitable. A missing manager counts as a missing
  // outbound, and only an empty tag list starts without error.
  Error Start() override {
    auto outbounds = service::FromContext<adapter::OutboundManager>(ctx_);
    for (const auto& tag : tags_) {
      auto outbound = outbounds ? outbounds->Outbound(tag) : nullptr;
      if (!outbound) return Error::New("outbound not found: " + tag);
      return Error::New("outbound type does not support preferred routes: " + outbound->Type());
    }
    return {};
  }
  bool Match(const adapter::InboundContext&, const adapter::RuleWalk&) const override { return false; }
  std::string String() const override { return ListText("preferred_by=", tags_); }

 private:
  Context ctx_;
  std::vector<std::string> tags_;
};

}  // namespace

bool PrefixesOverlap(const option::Prefix& a, const option::Prefix& b) {
  // Families are never mixed, and an IPv4-mapped address counts as IPv6 here.
  if (a.addr.is_v4() != b.addr.is_v4()) return false;
  const int max = a.addr.is_v4() ? 32 : 128;
  // Lengths outside the family's range are refused, which also keeps the byte index below within
  // the 16-byte arrays.
  if (a.bits < 0 || b.bits < 0 || a.bits > max || b.bits > max) return false;
  const int n = std::min(a.bits, b.bits);
  // An IPv4 address fills just the first four bytes. The zeros after it are never compared,
  // because n is at most 32 for that family.
  std::array<uint8_t, 16> x{}, y{};
  if (a.addr.is_v4()) {
    auto ab = a.addr.to_v4().to_bytes(), bb = b.addr.to_v4().to_bytes();
    std::copy(ab.begin(), ab.end(), x.begin());
    std::copy(bb.begin(), bb.end(), y.begin());
  } else {
    x = a.addr.to_v6().to_bytes();
    y = b.addr.to_v6().to_bytes();
  }
  for (int i = 0; i < n; ++i) {
    // Bits are numbered from the most significant end, as in prefix notation: i = 9 is byte 1, bit
    // 6.
    const int bit = 7 - i % 8;
    if (((x[i / 8] >> bit) & 1) != ((y[i / 8] >> bit) & 1)) return false;
  }
  return true;
}

// The context is only stored here; the server is looked up later, in Start().
RuleItemPtr NewClashModeItem(const Context& ctx, std::string mode) {
  return std::make_unique<ClashModeItem>(ctx, std::move(mode));
}
RuleItemPtr NewNetworkTypeItem(NetworkManagerPtr network, std::vector<constant::InterfaceType> types) {
  return std::make_unique<DefaultInterfaceItem>(std::move(network), DefaultInterfaceItem::Kind::kType,
                                                std::move(types));
}
RuleItemPtr NewNetworkIsExpensiveItem(NetworkManagerPtr network) {
  return std::make_unique<DefaultInterfaceItem>(std::move(network), DefaultInterfaceItem::Kind::kExpensive);
}
RuleItemPtr NewNetworkIsConstrainedItem(NetworkManagerPtr network) {
  return std::make_unique<DefaultInterfaceItem>(std::move(network), DefaultInterfaceItem::Kind::kConstrained);
}
// The `false` selects the SSID, so the values are kept without normalising.
RuleItemPtr NewWIFISSIDItem(NetworkManagerPtr network, std::vector<std::string> ssids) {
  return std::make_unique<WIFIItem>(std::move(network), false, std::move(ssids));
}
RuleItemPtr NewWIFIBSSIDItem(NetworkManagerPtr network, std::vector<std::string> bssids) {
  return std::make_unique<WIFIItem>(std::move(network), true, std::move(bssids));
}
RuleItemPtr NewInterfaceAddressItem(NetworkManagerPtr network,
                                    std::vector<std::pair<std::string, std::vector<option::Prefix>>> entries) {
  return std::make_unique<InterfaceAddressItem>(std::move(network), std::move(entries));
}
RuleItemPtr NewNetworkInterfaceAddressItem(
    NetworkManagerPtr network, std::vector<std::pair<constant::InterfaceType, std::vector<option::Prefix>>> entries) {
  return std::make_unique<NetworkInterfaceAddressItem>(std::move(network), std::move(entries));
}
RuleItemPtr NewDefaultInterfaceAddressItem(NetworkManagerPtr network, std::vector<option::Prefix> prefixes) {
  return std::make_unique<DefaultInterfaceAddressItem>(std::move(network), std::move(prefixes));
}
// Unknown tags are not noticed here but reported by Start().
RuleItemPtr NewPreferredByItem(const Context& ctx, std::vector<std::string> tags) {
  return std::make_unique<PreferredByItem>(ctx, std::move(tags));
}

}  // namespace quorlane::rule
