// Binary rule-set files of one domain-suffix rule, and matching a rule set
// against a domain, for the rule-set tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/adapter/rule_set.h"
#include "core/common/succinct/domain_set.h"
#include "tests/core/route/rule/rule_test_util.h"
#include "tools/qlk/writer.h"

namespace quorlane::rule::testing {

// A binary file, format `version`, of one rule matching the suffixes given.
inline std::vector<uint8_t> SuffixFile(const std::vector<std::string>& suffixes, uint8_t version = 1) {
  namespace code = qlk::tools::code;
  const auto set = succinct::DomainSet::FromDomains({}, suffixes);
  qlk::tools::BodyWriter body;
  body.Varint(1).Byte(code::kDefaultRule).Byte(code::kDomain).Raw(set.Write()).Byte(code::kFinal).Byte(0);
  return qlk::tools::WriteFile(version, body.bytes());
}

inline bool MatchesDomain(const adapter::RuleSet& set, const std::string& domain) {
  Conn c;
  c.destination = domain + ":443";
  c.domain = domain;
  return set.Match(Record(c));
}

}  // namespace quorlane::rule::testing
