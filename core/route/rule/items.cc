/*
 * Builds the rule items that test a connection's metadata record and implements their matching.
 * The constructor functions parse, compile or sort the configured values once, so a bad value is
 * reported when the item is created and Match only has to look things up. Most items keep the
 * values as configured for String() and, where lookup needs it, a second form such as a hash set
 * or sorted list. Match reads the record and leaves the item unchanged; the IP-CIDR items also
 * obey flags carried by the walk. Process, regex and address items treat missing data as no match,
 * except where the walk accepts an empty address list.
 */
#include "core/route/rule/items.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "core/option/dns_query_type.h"
#include "core/option/netip.h"
#include "core/route/rule/item_text.h"
#include "core/route/rule/name_under_test.h"

namespace quorlane::rule {
namespace {

using Address = boost::asio::ip::address;

// Compares one field of the record with the configured values, exactly and with case respected.
class StringItem final : public RuleItem {
 public:
  // The set is filled from the member `values_`, because the parameter has already been moved from
  // by then.
  StringItem(StringField field, std::vector<std::string> values)
      : field_(field), values_(std::move(values)), set_(values_.begin(), values_.end()) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override { return set_.contains(Field(m)); }
  std::string String() const override { return ListText(Key(), values_); }

 private:
  // Returns a reference into the record, so a match copies no string. The inbound and user names
  // are reached through Identity(), while protocol and client sit on the record itself.
  const std::string& Field(const adapter::InboundContext& m) const {
    switch (field_) {
      case StringField::kInbound:
        return m.Identity().inbound;
      case StringField::kAuthUser:
        return m.Identity().user;
      case StringField::kProtocol:
        return m.protocol;
      case StringField::kClient:
        return m.client;
    }
    // Reached only if `field_` holds a value outside the enum; the switch covers each named one.
    return m.Identity().inbound;
  }
  std::string Key() const {
    switch (field_) {
      case StringField::kInbound:
        return "inbound=";
      case StringField::kAuthUser:
        return "auth_user=";
      case StringField::kProtocol:
        return "protocol=";
      case StringField::kClient:
        return "client=";
    }
    return "";
  }
  StringField field_;
  // Must stay declared before `set_`: members are initialised in declaration order, and the set is
  // built from this list.
  std::vector<std::string> values_;
  std::unordered_set<std::string> set_;
};

// The flow's network among the named ones; a name of no network matches
// nothing.
class NetworkItem final : public RuleItem {
 public:
  explicit NetworkItem(std::vector<std::string> names)
      : names_(std::move(names)), set_(constant::NetworkSet::FromNames(names_)) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    return set_.Contains(m.Identity().network);
  }
  std::string String() const override { return ListText("network=", names_); }

 private:
  // Declared before `set_`, whose initialiser reads it.
  std::vector<std::string> names_;
  constant::NetworkSet set_;
};

// Matches on the recorded IP version or, failing that, on the family of a literal destination
// address.
class IPVersionItem final : public RuleItem {
 public:
  explicit IPVersionItem(bool ipv6) : ipv6_(ipv6) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    const uint8_t want = ipv6_ ? 6 : 4;
    // A recorded version equal to the wanted one settles the match. Zero means none is recorded;
    // then, or when the versions differ, the destination address is consulted.
    if (m.ip_version != 0 && m.ip_version == want) return true;
    // A destination given by name has no address family to judge, so the item does not match.
    if (!m.destination.IsIP()) return false;
    // A mapped IPv4 address counts as IPv6 here.
    return ipv6_ ? m.destination.Addr().is_v6() : m.destination.Addr().is_v4();
  }
  std::string String() const override { return ipv6_ ? "ip_version=6" : "ip_version=4"; }

 private:
  bool ipv6_;
};

// Tests an address against a range set that may be shared with other holders, hence the pointer to
// const. Which address is tested depends on the item's side, the walk's flags and what the record
// knows of the destination.
class IPCIDRItem final : public RuleItem, public IPCIDRSetHolder {
 public:
  IPCIDRItem(bool is_source, std::shared_ptr<const network::IPRangeSet> set, std::string text)
      : is_source_(is_source), set_(std::move(set)), text_(std::move(text)) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk& walk) const override {
    // The walk can turn a destination item into a source test. The source must be a literal
    // address; otherwise the answer is no, and the destination is not tried instead.
    if (is_source_ || walk.ip_cidr_match_source)
      return m.Identity().source.IsIP() && set_->Contains(m.Identity().source.Addr());
    // A literal destination address decides alone, even when the record also holds resolved
    // addresses.
    if (m.destination.IsIP()) return set_->Contains(m.destination.Addr());
    // For a destination that is not an address, one resolved address inside the set is enough. A
    // non-empty list without a hit is a definite no and does not reach the accept-empty flag
    // below.
    if (!m.destination_addresses.empty()) {
      for (const auto& addr : m.destination_addresses)
        if (set_->Contains(addr)) return true;
      return false;
    }
    // With no destination address known at all, the walk decides whether that counts as a match.
    return walk.ip_cidr_accept_empty;
  }
  std::string String() const override { return text_; }
  const std::shared_ptr<const network::IPRangeSet>& IPSet() const override { return set_; }

 private:
  bool is_source_;
  std::shared_ptr<const network::IPRangeSet> set_;
  std::string text_;
};

// Tests the name that NameUnderTest picks from the record against a prebuilt domain set. The text
// is passed in ready-made, since a set from a binary rule set comes without its list of names.
class DomainItem final : public RuleItem {
 public:
  DomainItem(std::shared_ptr<const succinct::DomainSet> set, std::string text)
      : set_(std::move(set)), text_(std::move(text)) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    NameUnderTest name(m);
    // An empty name is refused before the set is consulted, so a connection without a name cannot
    // match.
    return !name.empty() && set_->MatchDomain(name.view());
  }
  std::string String() const override { return text_; }

 private:
  std::shared_ptr<const succinct::DomainSet> set_;
  std::string text_;
};

// Works like the domain item but asks the set by its AdGuard matching. Only the set is held, so
// String() gives a fixed marker in place of the rules.
class AdGuardDomainItem final : public RuleItem {
 public:
  explicit AdGuardDomainItem(std::shared_ptr<const succinct::DomainSet> set) : set_(std::move(set)) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    NameUnderTest name(m);
    return !name.empty() && set_->MatchAdGuard(name.view());
  }
  std::string String() const override { return "!adguard_domain_rules=<binary>"; }

 private:
  std::shared_ptr<const succinct::DomainSet> set_;
};

// Matches when one of the keywords occurs anywhere in the name, so "shop" hits "myshop.example".
// The comparison is byte by byte against the keywords as configured, and its cost grows with their
// number.
class DomainKeywordItem final : public RuleItem {
 public:
  explicit DomainKeywordItem(std::vector<std::string> keywords) : keywords_(std::move(keywords)) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    NameUnderTest name(m);
    if (name.empty()) return false;
    for (const auto& keyword : keywords_)
      if (name.view().find(keyword) != std::string_view::npos) return true;
    return false;
  }
  std::string String() const override { return ListText("domain_keyword=", keywords_, ListStyle::kAbridged); }

 private:
  std::vector<std::string> keywords_;
};

// Compiled once; an unanchored search. Perl classes are on in RE2's
// default options.
Result<std::vector<std::unique_ptr<RE2>>> CompileAll(const std::vector<std::string>& expressions) {
  // The expressions are held by pointer because an RE2 object cannot be copied.
  std::vector<std::unique_ptr<RE2>> out;
  RE2::Options options;
  // RE2 logs parse failures by default; here the failure goes back to the caller in the returned
  // error instead.
  options.set_log_errors(false);
  for (size_t i = 0; i < expressions.size(); ++i) {
    auto re = std::make_unique<RE2>(expressions[i], options);
    // One bad expression fails the whole list. The index in the message counts from zero, so the
    // second expression is reported as 1.
    if (!re->ok()) return Error::New(fmt::format("parse expression {}: {}", i, re->error()));
    out.push_back(std::move(re));
  }
  return out;
}

// One matching expression is enough, tried in configured order; an empty list matches nothing.
bool SearchAny(const std::vector<std::unique_ptr<RE2>>& res, std::string_view text) {
  for (const auto& re : res)
    if (RE2::PartialMatch(text, *re)) return true;
  return false;
}

// Searches the name under test with the compiled expressions; the source texts are kept beside
// them for String().
class DomainRegexItem final : public RuleItem {
 public:
  DomainRegexItem(std::vector<std::unique_ptr<RE2>> res, std::vector<std::string> texts)
      : res_(std::move(res)), texts_(std::move(texts)) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    NameUnderTest name(m);
    return !name.empty() && SearchAny(res_, name.view());
  }
  std::string String() const override { return ListText("domain_regex=", texts_, ListStyle::kExpression); }

 private:
  std::vector<std::unique_ptr<RE2>> res_;
  std::vector<std::string> texts_;
};

// Asks IsNonPublic about the source or the destination address.
class IPIsPrivateItem final : public RuleItem {
 public:
  explicit IPIsPrivateItem(bool is_source) : is_source_(is_source) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    // For the source side only a literal address counts; the destination is never looked at.
    if (is_source_) return m.Identity().source.IsIP() && IsNonPublic(m.Identity().source.Addr());
    if (m.destination.IsIP()) return IsNonPublic(m.destination.Addr());
    // Without a literal destination, one non-public resolved address is enough. An empty list
    // gives no match, and unlike the IP-CIDR item this one does not ask the walk about that case.
    for (const auto& addr : m.destination_addresses)
      if (IsNonPublic(addr)) return true;
    return false;
  }
  std::string String() const override { return is_source_ ? "source_ip_is_private=true" : "ip_is_private=true"; }

 private:
  bool is_source_;
};

// Matches once the record holds at least one resolved destination address, whatever it is. A
// literal destination address alone does not count, because only the resolved list is examined.
class IPAcceptAnyItem final : public RuleItem {
 public:
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override { return !m.destination_addresses.empty(); }
  std::string String() const override { return "ip_accept_any=true"; }
};

// Looks the port up by binary search. The ports are held twice so that String() can show them in
// configured order while the search has its sorted copy.
class PortItem final : public RuleItem {
 public:
  PortItem(bool is_source, std::vector<uint16_t> ports) : is_source_(is_source), ports_(std::move(ports)) {
    // Copies from the member, as the parameter has been moved from. The sort that follows is what
    // the binary search in Match relies on.
    sorted_ = ports_;
    std::sort(sorted_.begin(), sorted_.end());
  }
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    const uint16_t port = is_source_ ? m.Identity().source.Port() : m.destination.Port();
    return std::binary_search(sorted_.begin(), sorted_.end(), port);
  }
  std::string String() const override { return ListText(is_source_ ? "source_port=" : "port=", ports_); }

 private:
  bool is_source_;
  std::vector<uint16_t> ports_, sorted_;
};

// Tests the port against ranges already parsed by ParsePortRange; the original texts serve
// String() only.
class PortRangeItem final : public RuleItem {
 public:
  PortRangeItem(bool is_source, std::vector<std::string> texts, std::vector<std::pair<uint16_t, uint16_t>> ranges)
      : is_source_(is_source), texts_(std::move(texts)), ranges_(std::move(ranges)) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    const uint16_t port = is_source_ ? m.Identity().source.Port() : m.destination.Port();
    // Both ends are included: 8000:8080 takes in 8000 and 8080 but not 8081. Ranges may overlap,
    // since the first hit ends the search.
    for (const auto& [start, end] : ranges_)
      if (start <= port && port <= end) return true;
    return false;
  }
  std::string String() const override { return ListText(is_source_ ? "source_port_range=" : "port_range=", texts_); }

 private:
  bool is_source_;
  std::vector<std::string> texts_;
  std::vector<std::pair<uint16_t, uint16_t>> ranges_;
};

// The last element of a path; "\" and "/" both separate, a drive prefix
// is not part of it.
std::string_view BaseName(std::string_view path) {
  // Finds the last separator of either style: "C:\Tools\app.exe" gives "app.exe", and a path
  // ending in a separator gives an empty name. The result is a view into `path` and must not
  // outlive it.
  const size_t at = path.find_last_of("/\\");
  std::string_view base = at == std::string_view::npos ? path : path.substr(at + 1);
  // Only a path without separators can still carry its drive prefix here, as in "C:app.exe", which
  // becomes "app.exe".
  if (at == std::string_view::npos && base.size() >= 2 && base[1] == ':') base.remove_prefix(2);
  return base;
}

// Lets a set of std::string be searched with a string_view, so looking up a base name allocates
// nothing. This needs `is_transparent` here together with `std::equal_to<>` in the set, and it
// works because equal text hashes alike as a string and as a view.
struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, TransparentHash, std::equal_to<>>;

// One class for four ways of naming the owning process: by file name, full path, Android package
// or user name. All use exact lookup in one set and differ only in what they read from the process
// information.
class ProcessItem final : public RuleItem {
 public:
  // The order matters: String() uses the numeric value as an index into its table of keys.
  enum class Kind { kName, kPath, kPackage, kUser };
  ProcessItem(Kind kind, std::vector<std::string> values)
      : kind_(kind), values_(std::move(values)), set_(values_.begin(), values_.end()) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    const auto* owner = m.Identity().process_info.get();
    // Without process information there is nothing to compare, so each kind answers no.
    if (!owner) return false;
    switch (kind_) {
      case Kind::kName:
        // Compares only the last path element, so "/usr/bin/curl" is looked up as "curl". The
        // empty check keeps an unknown path from matching an empty configured value; the path and
        // user kinds do the same.
        return !owner->process_path.empty() && set_.contains(BaseName(owner->process_path));
      case Kind::kPath:
        return !owner->process_path.empty() && set_.contains(owner->process_path);
      case Kind::kPackage:
        // A process can list several package names, and one configured name among them is enough.
        for (const auto& name : owner->android_package_names)
          if (set_.contains(name)) return true;
        return false;
      case Kind::kUser:
        return !owner->user_name.empty() && set_.contains(owner->user_name);
    }
    return false;
  }
  std::string String() const override {
    // Must list the keys in the order of Kind; a new kind needs its entry at the same position.
    static constexpr const char* kKeys[] = {"process_name=", "process_path=", "package_name=", "user="};
    return ListText(kKeys[int(kind_)], values_);
  }

 private:
  Kind kind_;
  std::vector<std::string> values_;
  StringSet set_;
};

// Searches the full process path, not just the file name, so an expression can also match a
// directory. Missing process information or an empty path means no match.
class ProcessPathRegexItem final : public RuleItem {
 public:
  ProcessPathRegexItem(std::vector<std::unique_ptr<RE2>> res, std::vector<std::string> texts)
      : res_(std::move(res)), texts_(std::move(texts)) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    return m.Identity().process_info && !m.Identity().process_info->process_path.empty() &&
           SearchAny(res_, m.Identity().process_info->process_path);
  }
  std::string String() const override { return ListText("process_path_regex=", texts_, ListStyle::kExpression); }

 private:
  std::vector<std::unique_ptr<RE2>> res_;
  std::vector<std::string> texts_;
};

// Compares the owner's numeric user id with a plain list.
class UserIdItem final : public RuleItem {
 public:
  explicit UserIdItem(std::vector<int32_t> ids) : ids_(std::move(ids)) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    // An id of -1 stands for an unknown user, so it is refused even if -1 is configured.
    if (!m.Identity().process_info || m.Identity().process_info->user_id == -1) return false;
    return std::find(ids_.begin(), ids_.end(), m.Identity().process_info->user_id) != ids_.end();
  }
  std::string String() const override { return ListText("user_id=", ids_); }

 private:
  std::vector<int32_t> ids_;
};

// Matches the DNS query type held in the record. Zero means that no type is recorded and never
// matches, even if it is configured.
class QueryTypeItem final : public RuleItem {
 public:
  explicit QueryTypeItem(std::vector<uint16_t> types) : types_(std::move(types)) {}
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    return m.query_type != 0 && std::find(types_.begin(), types_.end(), m.query_type) != types_.end();
  }
  std::string String() const override {
    std::vector<std::string> names;
    // Types are stored as numbers for matching and turned back into their names only for display.
    for (uint16_t t : types_) names.push_back(option::String(option::DNSQueryType(t)));
    return ListText("query_type=", names);
  }

 private:
  std::vector<uint16_t> types_;
};

// Matches the outbound tag in the record. The configured word "any" is a wildcard rather than a
// tag, so it becomes a flag and stays out of the set, while `tags_` keeps it for String().
class OutboundItem final : public RuleItem {
 public:
  explicit OutboundItem(std::vector<std::string> tags) : tags_(std::move(tags)) {
    for (const auto& tag : tags_) {
      if (tag == "any")
        match_any_ = true;
      else
        set_.insert(tag);
    }
  }
  bool Match(const adapter::InboundContext& m, const adapter::RuleWalk&) const override {
    // The wildcard still requires an outbound to be recorded. Other configured tags then make no
    // difference.
    if (match_any_) return !m.outbound.empty();
    return set_.contains(m.outbound);
  }
  std::string String() const override { return ListText("outbound=", tags_); }

 private:
  std::vector<std::string> tags_;
  bool match_any_ = false;
  StringSet set_;
};

// Parses "start:end", where either side may be left out: "1000:2000" gives 1000 to 2000, ":3000"
// gives 0 to 3000 and "4000:" gives 4000 to 65535. The colon is required, so a single port "80" is
// an error. Each failure is annotated with ErrBadPortRange().
Result<std::pair<uint16_t, uint16_t>> ParsePortRange(const std::string& entry) {
  const size_t colon = entry.find(':');
  if (colon == std::string::npos) return Error::Annotated("bad port range: " + entry, ErrBadPortRange());
  auto parse = [&](std::string_view text, uint16_t fallback) -> Result<uint16_t> {
    if (text.empty()) return fallback;
    // Parsed as a wider type, so that 70000 is read as a number and then refused by the explicit
    // limit. The whole text must be consumed, and neither a sign nor a leading space is accepted.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
      // A number can be too large in two ways: it overflows `unsigned`, or it parses completely
      // but exceeds 65535. Anything else, such as "80x", is a syntax error.
      const char* why = ec == std::errc::result_out_of_range || (ec == std::errc() && end == text.data() + text.size())
                            ? "value out of range"
                            : "invalid syntax";
      return Error::Annotated(fmt::format("bad port range: {}: parse \"{}\": {}", entry, text, why), ErrBadPortRange());
    }
    return uint16_t(value);
  };
  auto start = parse(std::string_view(entry).substr(0, colon), 0);
  if (!start) return start.error();
  // Splitting happens at the first colon only, so in "1:2:3" the end text is "2:3", which fails as
  // invalid syntax.
  auto end = parse(std::string_view(entry).substr(colon + 1), 65535);
  if (!end) return end.error();
  return std::pair{*start, *end};
}

}  // namespace

// The object is created on first use and deliberately never destroyed, so the reference stays
// valid even while other statics are torn down at exit.
const Error& ErrBadPortRange() {
  static const Error& err = *new Error(Error::New("bad port range"));
  return err;
}

bool IsNonPublic(const Address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return IsNonPublic(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()));
  if (addr.is_unspecified() || addr.is_loopback() || addr.is_multicast()) return true;
  if (addr.is_v4()) {
    const uint32_t v = addr.to_v4().to_uint();
    return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) ||
           (v >> 16) == (169u << 8 | 254);
  }
  const auto b = addr.to_v6().to_bytes();
  // Covers fc00::/7, where the mask lets both fc and fd through, and link-local fe80::/10, where
  // only the top two bits of the second byte count.
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

RuleItemPtr NewStringItem(StringField field, std::vector<std::string> values) {
  return std::make_unique<StringItem>(field, std::move(values));
}
RuleItemPtr NewNetworkItem(std::vector<std::string> names) { return std::make_unique<NetworkItem>(std::move(names)); }
RuleItemPtr NewIPVersionItem(bool ipv6) { return std::make_unique<IPVersionItem>(ipv6); }

// Accepts prefixes and bare addresses in one list. One entry that is neither fails the whole item.
Result<RuleItemPtr> NewIPCIDRItem(bool is_source, const std::vector<std::string>& entries) {
  network::IPRangeSet set;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto prefix = option::ParsePrefix(entries[i]);
    if (prefix) {
      set.AddPrefix(prefix->addr, prefix->bits);
      continue;
    }
    auto addr = option::ParseAddress(entries[i]);
    // Reports the error of the prefix parse, not that of the address attempt, along with the
    // zero-based position of the entry.
    if (!addr) return Error::New(fmt::format("parse [{}]: {}", i, prefix.error().Text()));
    set.AddPrefix(*addr, addr->is_v4() ? 32 : 128);
  }
  // Comes after the last entry is added and before the set is shared as const, when it can no
  // longer be changed.
  set.Build();
  std::string text = ListText(is_source ? "source_ip_cidr=" : "ip_cidr=", entries, ListStyle::kAbridged);
  return RuleItemPtr(std::make_unique<IPCIDRItem>(
      is_source, std::make_shared<const network::IPRangeSet>(std::move(set)), std::move(text)));
}

RuleItemPtr NewIPCIDRSetItem(bool is_source, std::shared_ptr<const network::IPRangeSet> set) {
  return std::make_unique<IPCIDRItem>(is_source, std::move(set),
                                      is_source ? "source_ip_cidr=<binary>" : "ip_cidr=<binary>");
}

// Combines exact names and suffixes in one set, so a hit in either list satisfies the item. Empty
// entries are refused up front, with an error naming the option they came from.
Result<RuleItemPtr> NewDomainItem(const std::vector<std::string>& names, const std::vector<std::string>& suffixes) {
  for (const auto& name : names)
    if (name.empty()) return Error::New("domain: empty item is not allowed");
  for (const auto& suffix : suffixes)
    if (suffix.empty()) return Error::New("domain_suffix: empty item is not allowed");
  // Each list appears only if it has entries, for example "domain=a.example
  // domain_suffix=[b.example c.example]".
  std::string text;
  if (!names.empty()) text = ListText("domain=", names, ListStyle::kAbridged);
  if (!suffixes.empty()) {
    if (!text.empty()) text += " ";
    text += ListText("domain_suffix=", suffixes, ListStyle::kAbridged);
  }
  auto set = std::make_shared<const succinct::DomainSet>(succinct::DomainSet::FromDomains(names, suffixes));
  return RuleItemPtr(std::make_unique<DomainItem>(std::move(set), std::move(text)));
}

RuleItemPtr NewDomainSetItem(std::shared_ptr<const succinct::DomainSet> set) {
  return std::make_unique<DomainItem>(std::move(set), "domain/domain_suffix=<binary>");
}
RuleItemPtr NewAdGuardDomainItem(std::shared_ptr<const succinct::DomainSet> set) {
  return std::make_unique<AdGuardDomainItem>(std::move(set));
}
RuleItemPtr NewDomainKeywordItem(std::vector<std::string> keywords) {
  return std::make_unique<DomainKeywordItem>(std::move(keywords));
}

Result<RuleItemPtr> NewDomainRegexItem(const std::vector<std::string>& expressions) {
  auto res = CompileAll(expressions);
  if (!res) return res.error();
  // The compiled expressions are moved into the item, while the texts are copied for display.
  return RuleItemPtr(std::make_unique<DomainRegexItem>(std::move(*res), expressions));
}

RuleItemPtr NewIPIsPrivateItem(bool is_source) { return std::make_unique<IPIsPrivateItem>(is_source); }
RuleItemPtr NewIPAcceptAnyItem() { return std::make_unique<IPAcceptAnyItem>(); }
RuleItemPtr NewPortItem(bool is_source, const std::vector<uint16_t>& ports) {
  return std::make_unique<PortItem>(is_source, ports);
}

// The first malformed entry ends the parsing and its error is returned, so no item is built from
// part of a list.
Result<RuleItemPtr> NewPortRangeItem(bool is_source, const std::vector<std::string>& ranges) {
  std::vector<std::pair<uint16_t, uint16_t>> parsed;
  for (const auto& entry : ranges) {
    auto range = ParsePortRange(entry);
    if (!range) return range.error();
    parsed.push_back(*range);
  }
  return RuleItemPtr(std::make_unique<PortRangeItem>(is_source, ranges, std::move(parsed)));
}

RuleItemPtr NewProcessNameItem(std::vector<std::string> names) {
  return std::make_unique<ProcessItem>(ProcessItem::Kind::kName, std::move(names));
}
RuleItemPtr NewProcessPathItem(std::vector<std::string> paths) {
  return std::make_unique<ProcessItem>(ProcessItem::Kind::kPath, std::move(paths));
}
Result<RuleItemPtr> NewProcessPathRegexItem(const std::vector<std::string>& expressions) {
  auto res = CompileAll(expressions);
  if (!res) return res.error();
  return RuleItemPtr(std::make_unique<ProcessPathRegexItem>(std::move(*res), expressions));
}
RuleItemPtr NewPackageNameItem(std::vector<std::string> names) {
  return std::make_unique<ProcessItem>(ProcessItem::Kind::kPackage, std::move(names));
}
RuleItemPtr NewUserItem(std::vector<std::string> users) {
  return std::make_unique<ProcessItem>(ProcessItem::Kind::kUser, std::move(users));
}
RuleItemPtr NewUserIdItem(const std::vector<int32_t>& ids) { return std::make_unique<UserIdItem>(ids); }
RuleItemPtr NewQueryTypeItem(const std::vector<uint16_t>& types) { return std::make_unique<QueryTypeItem>(types); }
RuleItemPtr NewOutboundItem(const std::vector<std::string>& tags) { return std::make_unique<OutboundItem>(tags); }

}  // namespace quorlane::rule
