/*
 * Turns a binary rule-set file into headless rules in one forward pass. Read checks the magic and
 * the version, inflates the rest in memory and lets one Cursor, shared by all the readers, walk
 * the result. ReadRule picks the plain or the logical form: a plain rule is a run of coded items
 * up to the closing code, a logical one holds further rules. Items carry no length, so an unknown
 * one cannot be skipped and ends the read. The first error gives up everything read so far.
 */
#include "core/route/qlk/reader.h"

#include <cstring>

#include <fmt/format.h>

#include "core/option/rule_codec.h"
#include "core/route/qlk/inflate.h"
#include "core/route/qlk/matchers.h"

namespace quorlane::qlk {
namespace {

// These values are stored in the file, so they must not be renumbered. KnownItem relies on them
// running without a gap from 0 to kDefaultInterfaceAddress.
enum ItemCode : uint8_t {
  kQueryType = 0,
  kNetwork = 1,
  kDomain = 2,
  kDomainKeyword = 3,
  kDomainRegex = 4,
  kSourceIPCIDR = 5,
  kIPCIDR = 6,
  kSourcePort = 7,
  kSourcePortRange = 8,
  kPort = 9,
  kPortRange = 10,
  kProcessName = 11,
  kProcessPath = 12,
  kPackageName = 13,
  kWifiSSID = 14,
  kWifiBSSID = 15,
  kAdGuardDomain = 16,
  kProcessPathRegex = 17,
  kNetworkType = 18,
  kNetworkIsExpensive = 19,
  kNetworkIsConstrained = 20,
  kNetworkInterfaceAddress = 21,
  kDefaultInterfaceAddress = 22,
  kFinal = 255,
};

Error UnexpectedEOF() { return Error::New("unexpected EOF"); }

// Reads fields off the inflated body. A field that finds no byte at all
// reports "EOF", one that finds some but not all "unexpected EOF".
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> data) : in_(data) {}

  Result<uint8_t> Byte() {
    if (in_.empty()) return ErrEOF();
    uint8_t b = in_[0];
    in_ = in_.subspan(1);
    return b;
  }
  Result<bool> Flag() {
    auto b = Byte();
    if (!b) return b.error();
    return *b != 0;
  }
  // Seven bits per byte, lowest group first, with the high bit set on all but the last byte: AC 02
  // gives 0x2C + (2 << 7) = 44 + 256 = 300.
  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (in_.empty()) return i == 0 ? ErrEOF() : UnexpectedEOF();
      const uint8_t b = in_[0];
      in_ = in_.subspan(1);
      // The tenth byte is shifted by 63, so only its lowest bit fits into 64 bits; a larger value,
      // a continuation bit included, is refused.
      if (i == 9 && b > 1) return Error::New("varint overflows a 64-bit integer");
      v |= uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return Error::New("varint overflows a 64-bit integer");
  }
  // High byte first: 01 BB gives 443. The callers pass 2 or 8; more than 8 would push the leading
  // bytes out of the result.
  Result<uint64_t> BigEndian(size_t n) {
    if (in_.size() < n) {
      const bool none = in_.empty();
      in_ = {};
      return none ? ErrEOF() : UnexpectedEOF();
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | in_[i];
    in_ = in_.subspan(n);
    return v;
  }
  // `n` bytes; the length comes from the file, so it is checked against
  // what is left before anything is allocated.
  Result<std::span<const uint8_t>> Bytes(uint64_t n) {
    if (n > in_.size()) {
      in_ = {};
      return UnexpectedEOF();
    }
    auto out = in_.first(n);
    in_ = in_.subspan(n);
    return out;
  }
  Result<std::string> String() {
    auto n = Varint();
    if (!n) return n.error();
    auto bytes = Bytes(*n);
    if (!bytes) return bytes.error();
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  std::span<const uint8_t>& Rest() { return in_; }

 private:
  std::span<const uint8_t> in_;
};

// Expands to several statements with a return among them, so it cannot be the body of an unbraced
// `if`, and the enclosing function's result must be constructible from an Error.
#define TRY_ASSIGN(var, expr)                     \
  auto var##_result = (expr);                     \
  if (!var##_result) return var##_result.error(); \
  auto var = *var##_result

// Lists grow one element at a time, so a count of 2^60 over a short body
// ends at the data's end having allocated next to nothing.
template <class T, class ReadOne>
Error ReadList(Cursor& in, std::vector<T>& out, ReadOne read_one) {
  TRY_ASSIGN(count, in.Varint());
  // Clearing makes a repeated item replace the earlier list instead of adding to it.
  out.clear();
  for (uint64_t i = 0; i < count; ++i) {
    TRY_ASSIGN(value, read_one());
    out.push_back(std::move(value));
  }
  return {};
}

Error ReadStrings(Cursor& in, std::vector<std::string>& out) {
  return ReadList(in, out, [&] { return in.String(); });
}

Error ReadUint16s(Cursor& in, std::vector<uint16_t>& out) {
  return ReadList(in, out, [&]() -> Result<uint16_t> {
    TRY_ASSIGN(v, in.BigEndian(2));
    return uint16_t(v);
  });
}

// An address of any length: 4 and 16 bytes are addresses, anything else
// is marked by `valid` false.
struct RawAddress {
  option::Address addr;
  bool valid = false;
};

Result<RawAddress> ReadAddress(Cursor& in) {
  TRY_ASSIGN(n, in.Varint());
  // The bytes are consumed whatever their number, so an address of an odd length does not upset
  // the fields after it.
  TRY_ASSIGN(bytes, in.Bytes(n));
  RawAddress out;
  if (n == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 4);
    out.addr = boost::asio::ip::address_v4(b);
    out.valid = true;
  } else if (n == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 16);
    out.addr = boost::asio::ip::address_v6(b);
    out.valid = true;
  }
  return out;
}

// A prefix whose length exceeds its address, or whose address has neither
// 4 nor 16 bytes, is kept as an invalid prefix that contains no address.
Result<option::PrefixOrAddress> ReadPrefix(Cursor& in) {
  TRY_ASSIGN(address, ReadAddress(in));
  TRY_ASSIGN(bits, in.Byte());
  option::PrefixOrAddress out;
  out.prefix.addr = address.addr;
  out.prefix.bits = address.valid ? int(bits) : -1;
  return out;
}

Result<std::shared_ptr<IPSet>> ReadIPSet(Cursor& in) {
  TRY_ASSIGN(version, in.Byte());
  if (version != 1) return Error::New("invalid argument");
  // Eight fixed bytes here, unlike the varint counts elsewhere. Each pass reads at least two
  // length bytes, so an exaggerated count fails at the end of the data.
  TRY_ASSIGN(count, in.BigEndian(8));
  auto set = std::make_shared<IPSet>();
  for (uint64_t i = 0; i < count; ++i) {
    TRY_ASSIGN(from, ReadAddress(in));
    TRY_ASSIGN(to, ReadAddress(in));
    // A range with an end that is neither 4 nor 16 bytes long is read but left out of the set.
    if (from.valid && to.valid) set->AddRange(from.addr, to.addr);
  }
  set->Build();
  return set;
}

template <class Matcher>
Result<std::shared_ptr<Matcher>> ReadDomainSet(Cursor& in) {
  // Rest gives a reference because this read must leave the span behind the trie: the next item
  // code is taken from the same cursor.
  auto set = succinct::DomainSet::Read(in.Rest());
  if (!set) return set.error();
  return std::make_shared<Matcher>(std::move(*set));
}

// Reads the payload of one item into its field of the rule; a code that comes twice overwrites
// what the first one gave.
Error ReadItem(Cursor& in, uint8_t code, option::DefaultHeadlessRule& r) {
  switch (code) {
    case kQueryType: {
      std::vector<uint16_t> types;
      if (Error e = ReadUint16s(in, types)) return e;
      r.query_type.clear();
      for (uint16_t t : types) r.query_type.push_back(option::DNSQueryType(t));
      return {};
    }
    case kNetwork:
      return ReadStrings(in, r.network);
    case kDomain: {
      TRY_ASSIGN(set, ReadDomainSet<DomainMatcher>(in));
      r.DomainMatcher = std::move(set);
      return {};
    }
    case kDomainKeyword:
      return ReadStrings(in, r.domain_keyword);
    case kDomainRegex:
      return ReadStrings(in, r.domain_regex);
    case kSourceIPCIDR: {
      TRY_ASSIGN(set, ReadIPSet(in));
      r.SourceIPSet = std::move(set);
      return {};
    }
    case kIPCIDR: {
      TRY_ASSIGN(set, ReadIPSet(in));
      r.IPSet = std::move(set);
      return {};
    }
    case kSourcePort:
      return ReadUint16s(in, r.source_port);
    case kSourcePortRange:
      return ReadStrings(in, r.source_port_range);
    case kPort:
      return ReadUint16s(in, r.port);
    case kPortRange:
      return ReadStrings(in, r.port_range);
    case kProcessName:
      return ReadStrings(in, r.process_name);
    case kProcessPath:
      return ReadStrings(in, r.process_path);
    case kPackageName:
      return ReadStrings(in, r.package_name);
    case kWifiSSID:
      return ReadStrings(in, r.wifi_ssid);
    case kWifiBSSID:
      return ReadStrings(in, r.wifi_bssid);
    case kAdGuardDomain: {
      TRY_ASSIGN(set, ReadDomainSet<AdGuardMatcher>(in));
      r.AdGuardDomainMatcher = std::move(set);
      return {};
    }
    case kProcessPathRegex:
      return ReadStrings(in, r.process_path_regex);
    case kNetworkType:
      return ReadList(in, r.network_type, [&]() -> Result<option::InterfaceType> {
        TRY_ASSIGN(b, in.Byte());
        return option::InterfaceType(b);
      });
    case kNetworkIsExpensive:
      // There is no payload: the presence of the item is the value.
      r.network_is_expensive = true;
      return {};
    case kNetworkIsConstrained:
      r.network_is_constrained = true;
      return {};
    case kNetworkInterfaceAddress: {
      TRY_ASSIGN(count, in.Varint());
      option::NetworkInterfaceAddressMap map;
      for (uint64_t i = 0; i < count; ++i) {
        TRY_ASSIGN(type, in.Byte());
        option::OneOrMany<option::PrefixOrAddress> prefixes;
        if (Error e = ReadList(in, prefixes, [&] { return ReadPrefix(in); })) return e;
        auto key = option::InterfaceType(type);
        // An interface type listed twice keeps its first position but takes the prefixes of the
        // later entry.
        auto it = std::find_if(map.pairs.begin(), map.pairs.end(), [&](const auto& p) { return p.first == key; });
        if (it != map.pairs.end())
          it->second = std::move(prefixes);
        else
          map.pairs.emplace_back(key, std::move(prefixes));
      }
      r.network_interface_address = std::move(map);
      return {};
    }
    case kDefaultInterfaceAddress:
      return ReadList(in, r.default_interface_address, [&] { return ReadPrefix(in); });
  }
  return Error::New("unknown item");
}

// Checked before ReadItem, whose own "unknown item" is therefore reached only by a code in range
// that has no case. A new item needs this bound raised as well as a case there.
bool KnownItem(uint8_t code) { return code <= kDefaultInterfaceAddress; }

Result<option::HeadlessRule> ReadRule(Cursor& in);

Result<option::HeadlessRule> ReadDefaultRule(Cursor& in) {
  option::HeadlessRule rule;
  rule.type = option::kRuleTypeDefault;
  // Serves only the error text: items 2 and 9 followed by 40 give "unknown rule item type: 40,
  // last type: 9", and a bad first code reports last type 0.
  uint8_t last = 0;
  for (;;) {
    TRY_ASSIGN(code, in.Byte());
    if (code == kFinal) {
      TRY_ASSIGN(invert, in.Flag());
      rule.default_options.invert = invert;
      return rule;
    }
    if (!KnownItem(code)) return Error::New(fmt::format("unknown rule item type: {}, last type: {}", code, last));
    if (Error e = ReadItem(in, code, rule.default_options)) return e;
    last = code;
  }
}

Result<option::HeadlessRule> ReadLogicalRule(Cursor& in) {
  // Nested rules come back here through ReadRule, so the file decides how deep the recursion goes.
  // The check comes before anything is read at this level, and the guard lives until all the
  // sub-rules are done.
  option::RuleNestingGuard guard;
  if (Error e = guard.Check()) return e;
  option::HeadlessRule rule;
  rule.type = option::kRuleTypeLogical;
  TRY_ASSIGN(mode, in.Byte());
  if (mode == 0)
    rule.logical_options.mode = option::kLogicalModeAnd;
  else if (mode == 1)
    rule.logical_options.mode = option::kLogicalModeOr;
  else
    return Error::New(fmt::format("unknown logical mode: {}", mode));
  TRY_ASSIGN(count, in.Varint());
  for (uint64_t i = 0; i < count; ++i) {
    auto sub = ReadRule(in);
    // Each level adds its own index, so the error of a nested rule tells the path to it.
    if (!sub) return Wrap(fmt::format("read logical rule [{}]", i), sub.error());
    rule.logical_options.rules.push_back(std::move(*sub));
  }
  TRY_ASSIGN(invert, in.Flag());
  rule.logical_options.invert = invert;
  return rule;
}

Result<option::HeadlessRule> ReadRule(Cursor& in) {
  TRY_ASSIGN(type, in.Byte());
  if (type == 0) return ReadDefaultRule(in);
  if (type == 1) return ReadLogicalRule(in);
  return Error::New(fmt::format("unknown rule type: {}", type));
}

#undef TRY_ASSIGN

}  // namespace

Result<File> Read(std::span<const uint8_t> data) {
  // Empty input is "EOF" and one or two bytes are "unexpected EOF"; exactly three, a good magic
  // without a version, is "EOF" again below.
  if (data.size() < 3) return data.empty() ? ErrEOF() : UnexpectedEOF();
  if (std::memcmp(data.data(), "QLK", 3) != 0) return Error::New("invalid quorlane rule-set file");
  if (data.size() < 4) return ErrEOF();
  File file;
  file.version = data[3];
  // The version is checked and recorded only; the body is read the same way for each accepted one.
  if (file.version > kMaxVersion) return Error::New(fmt::format("unsupported version: {}", file.version));
  auto body = InflateBounded(data.subspan(4), kMaxInflatedSize);
  if (!body) return body.error();
  // The cursor is a view into `body`, which has to stay in scope for as long as rules are read.
  Cursor in(*body);
  auto count = in.Varint();
  if (!count) return count.error();
  for (uint64_t i = 0; i < *count; ++i) {
    auto rule = ReadRule(in);
    if (!rule) return Wrap(fmt::format("read rule[{}]", i), rule.error());
    file.rules.push_back(std::move(*rule));
  }
  return file;
}

}  // namespace quorlane::qlk
