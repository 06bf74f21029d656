// The binary rule-set reader against files the writer makes field by field:
// every item code, both forms of rule, the versions, cut-short and hostile
// input.
#include "core/route/qlk/reader.h"

#include <sys/resource.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/route/qlk/matchers.h"
#include "tools/qlk/writer.h"

namespace quorlane::qlk {
namespace {

using tools::BodyWriter;
namespace code = tools::code;
using boost::asio::ip::make_address;

// Turns pairs of hex digits into bytes and skips spaces, so "02 0001" gives 02 00 01. A space may
// stand only between whole bytes, because the digits are taken two at a time. An odd last digit is
// dropped, and an empty string gives no bytes, which suits items without a payload.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// One default rule holding one item with the given payload.
std::vector<uint8_t> OneItemFile(uint8_t item, std::span<const uint8_t> payload, uint8_t version = 1) {
  // The end code follows the payload directly, so an item reader that takes a byte too many or too
  // few makes the reader misread what comes next. The last 0 is the rule's invert flag.
  BodyWriter body;
  body.Varint(1).Byte(code::kDefaultRule).Byte(item).Raw(payload).Byte(code::kFinal).Byte(0);
  return tools::WriteFile(version, body.bytes());
}

// One row of the item table. payload_hex is only a pointer, so a string built at run time has to
// outlive the table that holds it.
struct ItemCase {
  const char* name;
  uint8_t code;
  const char* payload_hex;
  std::function<void(const option::DefaultHeadlessRule&)> check;
};

TEST(QlkReader, EveryItemCode) {
  using R = const option::DefaultHeadlessRule&;
  // One exact name and one suffix, so that the check can tell the two apart: a name below
  // suffix.org must match while a name below exact.com must not.
  const auto domains =
      succinct::DomainSet::FromDomains(std::vector<std::string>{"exact.com"}, std::vector<std::string>{"suffix.org"});
  const auto adguard = succinct::DomainSet::FromAdGuard(std::vector<std::string>{"||ads.net^"});
  // The reverse of Hex, so that the binary form of a set fits the same text column as the payloads
  // written by hand.
  auto hex_of = [](const std::vector<uint8_t>& b) {
    std::string s;
    for (uint8_t c : b) s += fmt::format("{:02x}", c);
    return s;
  };
  // Named variables and not temporaries, because the table keeps the c_str() pointers of both
  // strings until the loop below has run.
  const std::string domain_hex = hex_of(domains.Write());
  const std::string adguard_hex = hex_of(adguard.Write());
  const ItemCase cases[] = {
      {"query_type", code::kQueryType, "02 0001 001c",
       [](R r) {
         // The payload is a count of 2 and two big-endian 16-bit numbers: 0001 is 1 and 001c is
         // 28.
         EXPECT_EQ(r.query_type,
                   (option::OneOrMany<option::DNSQueryType>{option::DNSQueryType(1), option::DNSQueryType(28)}));
       }},
      {"network", code::kNetwork, "02 03746370 03756470",
       [](R r) {
         // A list of strings is a count, then a length and the bytes for each one: 03 746370 is
         // "tcp".
         EXPECT_EQ(r.network, (std::vector<std::string>{"tcp", "udp"}));
       }},
      {"domain set", code::kDomain, domain_hex.c_str(),
       [](R r) {
         ASSERT_TRUE(r.DomainMatcher);
         EXPECT_TRUE(r.DomainMatcher->MatchDomain("exact.com"));
         EXPECT_TRUE(r.DomainMatcher->MatchDomain("a.suffix.org"));
         EXPECT_FALSE(r.DomainMatcher->MatchDomain("a.exact.com"));
       }},
      {"domain_keyword", code::kDomainKeyword, "01 03616263",
       [](R r) { EXPECT_EQ(r.domain_keyword, (std::vector<std::string>{"abc"})); }},
      {"domain_regex", code::kDomainRegex, "01 025e61",
       [](R r) { EXPECT_EQ(r.domain_regex, (std::vector<std::string>{"^a"})); }},
      {"source ip set", code::kSourceIPCIDR, "01 0000000000000001 04 0a000000 04 0a0000ff",
       [](R r) {
         ASSERT_TRUE(r.SourceIPSet);
         EXPECT_TRUE(r.SourceIPSet->Contains(make_address("10.0.0.7")));
         EXPECT_FALSE(r.SourceIPSet->Contains(make_address("10.0.1.0")));
       }},
      {"ip set, v4 before v6", code::kIPCIDR,
       "01 0000000000000002 04 01020300 04 010203ff 10 20010db8000000000000000000000000 10 "
       "20010db8ffffffffffffffffffffffff",
       [](R r) {
         ASSERT_TRUE(r.IPSet);
         EXPECT_TRUE(r.IPSet->Contains(make_address("1.2.3.4")));
         EXPECT_TRUE(r.IPSet->Contains(make_address("2001:db8::1")));
         EXPECT_FALSE(r.IPSet->Contains(make_address("1.2.4.0")));
         EXPECT_FALSE(r.IPSet->Contains(make_address("2001:db9::")));
       }},
      {"source_port", code::kSourcePort, "01 0035", [](R r) { EXPECT_EQ(r.source_port, (std::vector<uint16_t>{53})); }},
      {"source_port_range", code::kSourcePortRange, "01 03313a32",
       [](R r) { EXPECT_EQ(r.source_port_range, (std::vector<std::string>{"1:2"})); }},
      {"port", code::kPort, "02 0050 01bb",
       [](R r) {
         // Hex 0050 is 80 and 01bb is 443.
         EXPECT_EQ(r.port, (std::vector<uint16_t>{80, 443}));
       }},
      {"port_range", code::kPortRange, "01 043a313030",
       [](R r) { EXPECT_EQ(r.port_range, (std::vector<std::string>{":100"})); }},
      {"process_name", code::kProcessName, "01 0163",
       [](R r) { EXPECT_EQ(r.process_name, (std::vector<std::string>{"c"})); }},
      {"process_path", code::kProcessPath, "01 022f63",
       [](R r) { EXPECT_EQ(r.process_path, (std::vector<std::string>{"/c"})); }},
      {"package_name", code::kPackageName, "01 0170",
       [](R r) { EXPECT_EQ(r.package_name, (std::vector<std::string>{"p"})); }},
      {"wifi_ssid", code::kWifiSSID, "01 0173", [](R r) { EXPECT_EQ(r.wifi_ssid, (std::vector<std::string>{"s"})); }},
      {"wifi_bssid", code::kWifiBSSID, "01 0162",
       [](R r) { EXPECT_EQ(r.wifi_bssid, (std::vector<std::string>{"b"})); }},
      {"adguard set", code::kAdGuardDomain, adguard_hex.c_str(),
       [](R r) {
         // The pattern covers ads.net and names below it, but only at a label boundary, so
         // xads.net must miss although it ends in the same letters.
         ASSERT_TRUE(r.AdGuardDomainMatcher);
         EXPECT_TRUE(r.AdGuardDomainMatcher->MatchAdGuard("x.ads.net"));
         EXPECT_FALSE(r.AdGuardDomainMatcher->MatchAdGuard("xads.net"));
       }},
      {"process_path_regex", code::kProcessPathRegex, "01 022e2a",
       [](R r) { EXPECT_EQ(r.process_path_regex, (std::vector<std::string>{".*"})); }},
      {"network_type", code::kNetworkType, "02 00 02",
       [](R r) {
         // After the count of 2 come one-byte type numbers: 0 is kWifi and 2 is kEthernet.
         EXPECT_EQ(r.network_type, (std::vector<option::InterfaceType>{option::InterfaceType::kWifi,
                                                                       option::InterfaceType::kEthernet}));
       }},
      {"network_is_expensive, no payload", code::kNetworkIsExpensive, "",
       [](R r) { EXPECT_TRUE(r.network_is_expensive); }},
      {"network_is_constrained, no payload", code::kNetworkIsConstrained, "",
       [](R r) { EXPECT_TRUE(r.network_is_constrained); }},
      {"network_interface_address, later entry of a type wins", code::kNetworkInterfaceAddress,
       "03 02 01 04 0a000000 08  07 00  02 01 04 0b000000 10",
       [](R r) {
         ASSERT_TRUE(r.network_interface_address);
         const auto& pairs = r.network_interface_address->pairs;
         ASSERT_EQ(pairs.size(), 2u);
         EXPECT_EQ(pairs[0].first, option::InterfaceType::kEthernet);
         ASSERT_EQ(pairs[0].second.size(), 1u);
         EXPECT_EQ(pairs[0].second[0].prefix.String(), "11.0.0.0/16");
         EXPECT_EQ(int(pairs[1].first), 7);  // outside 0..3, read without a check
       }},
      {"default_interface_address, a too-long prefix and a bad address", code::kDefaultInterfaceAddress,
       "03 04 c0a80000 18  04 c0a80000 21  03 010203 08",
       [](R r) {
         // Neither odd entry fails the read or leaves the list. Hex 21 is kept as 33 bits although
         // an IPv4 prefix ends at 32, and the three-byte address gives a prefix with bits of -1.
         ASSERT_EQ(r.default_interface_address.size(), 3u);
         EXPECT_EQ(r.default_interface_address[0].prefix.String(), "192.168.0.0/24");
         EXPECT_EQ(r.default_interface_address[1].prefix.bits, 33);
         EXPECT_EQ(r.default_interface_address[2].prefix.bits, -1);
       }},
  };
  // A failed ASSERT inside a check leaves only that lambda, so the loop goes on to the next item.
  // A failed ASSERT in the loop body ends the whole test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = Read(OneItemFile(c.code, Hex(c.payload_hex)));
    ASSERT_TRUE(file) << file.error().Text();
    ASSERT_EQ(file->rules.size(), 1u);
    EXPECT_EQ(file->rules[0].type, option::kRuleTypeDefault);
    c.check(file->rules[0].default_options);
  }
}

TEST(QlkReader, RuleShapes) {
  // A default rule of only the end code, a repeated item, nested logical
  // rules each with their own count and invert flag.
  BodyWriter body;
  // The number of top-level rules. Rules nested in a logical rule are counted by that rule and not
  // here.
  body.Varint(3);
  // The byte after the end code is the invert flag, so this rule has no items and is inverted.
  body.Byte(code::kDefaultRule).Byte(code::kFinal).Byte(1);
  // The port item comes twice. The second list takes the place of the first, so the result is {2,
  // 3} and not {1, 2, 3}.
  body.Byte(code::kDefaultRule)
      .Byte(code::kPort)
      .Uint16s({1})
      .Byte(code::kPort)
      .Uint16s({2, 3})
      .Byte(code::kFinal)
      .Byte(0);
  // A logical rule is its type, a mode (1 is "or", 0 is "and"), the number of its children, the
  // children and last its own invert flag.
  body.Byte(code::kLogicalRule).Byte(1).Varint(2);
  body.Byte(code::kDefaultRule).Byte(code::kNetwork).Strings({"tcp"}).Byte(code::kFinal).Byte(0);
  // The two closing bytes belong to different rules: 0 is the flag of the innermost default rule,
  // and 1 inverts the logical rule around it.
  body.Byte(code::kLogicalRule).Byte(0).Varint(1).Byte(code::kDefaultRule).Byte(code::kFinal).Byte(0).Byte(1);
  // The outer rule's flag, which can come only after both children are complete. Reading it too
  // early would take a child's byte for it.
  body.Byte(0);
  // The same body is read under version 0 and under version 4, the last one before the version 5
  // that the Refusals test expects to fail.
  for (uint8_t version : {0, 4}) {
    auto file = Read(tools::WriteFile(version, body.bytes()));
    ASSERT_TRUE(file) << file.error().Text();
    EXPECT_EQ(file->version, version);
    ASSERT_EQ(file->rules.size(), 3u);
    EXPECT_TRUE(file->rules[0].default_options.invert);
    EXPECT_EQ(file->rules[1].default_options.port, (std::vector<uint16_t>{2, 3}));
    const auto& logical = file->rules[2];
    EXPECT_EQ(logical.type, option::kRuleTypeLogical);
    EXPECT_EQ(logical.logical_options.mode, option::kLogicalModeOr);
    ASSERT_EQ(logical.logical_options.rules.size(), 2u);
    const auto& inner = logical.logical_options.rules[1];
    EXPECT_EQ(inner.logical_options.mode, option::kLogicalModeAnd);
    EXPECT_TRUE(inner.logical_options.invert);
    EXPECT_FALSE(logical.logical_options.invert);
  }
}

// Compares the full error text, so the rule index and the nesting named in it are checked as well
// as the reason.
TEST(QlkReader, Refusals) {
  auto file_of = [](BodyWriter& b) { return tools::WriteFile(1, b.bytes()); };
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* want;
  };
  BodyWriter unknown_type, unknown_mode, first_item, later_item, ipset_version, nested, overflow;
  unknown_type.Varint(1).Byte(2);
  unknown_mode.Varint(1).Byte(code::kLogicalRule).Byte(2);
  // With no item read before it, the message gives the last type as 0.
  first_item.Varint(1).Byte(code::kDefaultRule).Byte(23);
  // The first rule is complete and valid, so the error has to name rule[1]. The network item
  // before code 40 is what the message reports as last type 1.
  later_item.Varint(2).Byte(code::kDefaultRule).Byte(code::kFinal).Byte(0).Byte(code::kDefaultRule);
  later_item.Byte(code::kNetwork).Strings({"tcp"}).Byte(40);
  // The byte after the item code is the version of the IP set. The item table uses 1 there, and 0
  // is refused.
  ipset_version.Varint(1).Byte(code::kDefaultRule).Byte(code::kIPCIDR).Byte(0);
  // Two children are announced; the first is valid and the second has type 7. The error therefore
  // carries both positions, rule[0] outside and logical rule [1] inside.
  nested.Varint(1).Byte(code::kLogicalRule).Byte(0).Varint(2).Byte(code::kDefaultRule).Byte(code::kFinal).Byte(0);
  nested.Byte(7);
  // Nine bytes with the continuation bit carry 63 bits, which leaves room for one more bit, but
  // the tenth byte brings seven. The count itself fails here, so the message has no rule index.
  overflow.Raw(Hex("ffffffffffffffffff7f"));
  std::vector<uint8_t> bad_magic = tools::WriteFile(1, BodyWriter().Varint(0).bytes());
  // Only the first byte is changed. The version and the compressed body stay valid, so nothing but
  // the magic can cause the error.
  bad_magic[0] = 'X';
  // A zlib stream opens with two bytes that form a multiple of 31. Hex 1234 is 4660, which leaves
  // 10, so the header check fails.
  std::vector<uint8_t> not_zlib{'Q', 'L', 'K', 1, 0x12, 0x34};
  // The first three rows separate two kinds of end: with no byte at all, or none after a whole
  // magic, the text is "EOF", while a magic broken off in the middle gives "unexpected EOF".
  const Case cases[] = {
      {"empty", {}, "EOF"},
      {"short magic", {'Q', 'L'}, "unexpected EOF"},
      {"no version", {'Q', 'L', 'K'}, "EOF"},
      {"other magic, valid rest", bad_magic, "invalid quorlane rule-set file"},
      {"version 5", tools::WriteFile(5, BodyWriter().Varint(0).bytes()), "unsupported version: 5"},
      {"not zlib", not_zlib, "zlib: incorrect header check"},
      {"unknown rule type", file_of(unknown_type), "read rule[0]: unknown rule type: 2"},
      {"unknown logical mode", file_of(unknown_mode), "read rule[0]: unknown logical mode: 2"},
      {"unknown first item", file_of(first_item), "read rule[0]: unknown rule item type: 23, last type: 0"},
      {"unknown later item", file_of(later_item), "read rule[1]: unknown rule item type: 40, last type: 1"},
      {"ip set version 0", file_of(ipset_version), "read rule[0]: invalid argument"},
      {"nested failure", file_of(nested), "read rule[0]: read logical rule [1]: unknown rule type: 7"},
      {"varint overflow", file_of(overflow), "varint overflows a 64-bit integer"},
  };
  for (const auto& c : cases) {
    auto file = Read(c.data);
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().Text(), c.want) << c.name;
  }
}

// Cuts the data in two ways: first the body before it is compressed, so that the zlib stream is
// whole and only the rules are short, then the finished file.
TEST(QlkReader, CutShortBodiesEndWithEndOfData) {
  const auto domains = succinct::DomainSet::FromDomains({}, std::vector<std::string>{"a.com", "b.net"});
  BodyWriter body;
  body.Varint(1).Byte(code::kDefaultRule).Byte(code::kDomain).Raw(domains.Write());
  body.Byte(code::kIPCIDR).IPSet({{make_address("1.0.0.0"), make_address("1.0.0.255")}});
  body.Byte(code::kNetwork).Strings({"tcp"}).Byte(code::kFinal).Byte(0);
  const auto& full = body.bytes();
  // Starts at 0, where even the rule count is missing, and stops one byte before the full length,
  // because the full body is valid and would not fail.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    auto file = Read(tools::WriteFile(1, std::span(full).first(cut)));
    ASSERT_FALSE(file) << cut;
    const std::string text = file.error().Text();
    // Matching the end of the text accepts both "EOF" and "unexpected EOF", after whatever rule
    // positions stand before them.
    EXPECT_TRUE(text.ends_with("EOF")) << cut << ": " << text;
  }
  // The compressed stream itself cut short: never more than end of data.
  const auto packed = tools::WriteFile(1, full);
  // Starts at 4, after three magic bytes and the version, so the first cut leaves an empty stream.
  // Success is allowed, since a cut that takes only the checksum at the end of the stream leaves
  // the whole body in place.
  for (size_t cut = 4; cut < packed.size(); ++cut) {
    auto file = Read(std::span(packed).first(cut));
    if (!file) {
      EXPECT_TRUE(file.error().Text().ends_with("EOF")) << cut << ": " << file.error().Text();
    }
  }
}

// The peak resident size of this process so far, which Linux reports in KiB. It is a high-water
// mark: it can grow between two calls but does not fall when memory is freed.
long MaxRSSKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Each body announces 2^60 of something and then ends. A reader that reserved memory by the
// announced number would fail or swell, so the test asks for a plain end of data and a small rise
// in peak memory.
TEST(QlkReader, HostileSizesAllocateOnlyWhatArrives) {
  const uint64_t huge = uint64_t(1) << 60;
  BodyWriter rules, strings, ranges, string_length, words;
  // One real rule follows the huge count, so the reader gets through rule 0 and runs out at rule
  // 1, as the exact text below confirms.
  rules.Varint(huge).Byte(code::kDefaultRule).Byte(code::kFinal).Byte(0);
  strings.Varint(1).Byte(code::kDefaultRule).Byte(code::kNetwork).Varint(huge).String("tcp");
  ranges.Varint(1).Byte(code::kDefaultRule).Byte(code::kIPCIDR).Byte(1).BigEndian64(huge);
  // Here the count of strings is an honest 1 and the length of that string is the huge number, the
  // opposite of the strings body.
  string_length.Varint(1).Byte(code::kDefaultRule).Byte(code::kNetwork).Varint(1).Varint(huge);
  words.Varint(1).Byte(code::kDefaultRule).Byte(code::kDomain).Byte(0).Varint(huge);
  const long before = MaxRSSKiB();
  for (auto* b : {&rules, &strings, &ranges, &string_length, &words}) {
    auto file = Read(tools::WriteFile(1, b->bytes()));
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().Text().ends_with("EOF")) << file.error().Text();
  }
  EXPECT_EQ(Read(tools::WriteFile(1, rules.bytes())).error().Text(), "read rule[1]: EOF");
  // The limit is 16 MiB, in the KiB that MaxRSSKiB returns, for all the reads above together.
  EXPECT_LT(MaxRSSKiB() - before, 16 * 1024);
}

TEST(QlkReader, InflatedSizeIsBounded) {
  // One byte past the limit. The leading zero reads as a count of no rules, so the rule format
  // gives no reason to fail and the error must come from the size.
  std::vector<uint8_t> zeros(kMaxInflatedSize + 1, 0);
  const auto bomb = tools::WriteFile(1, zeros);
  // Confirms that the file itself is small, so the refusal depends on the inflated size and not on
  // the size of the input.
  ASSERT_LT(bomb.size(), 200u * 1024);
  auto file = Read(bomb);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), fmt::format("rule-set data inflates past {} bytes", kMaxInflatedSize));
}

}  // namespace
}  // namespace quorlane::qlk
