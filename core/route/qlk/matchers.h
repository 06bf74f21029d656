// The ready sets a binary rule-set file delivers: domain sets stay in the
// stored trie, address sets in sorted ranges, so a loaded file is matched
// as it was read.
#pragma once

#include "core/common/network/ip_range_set.h"
#include "core/common/succinct/domain_set.h"

namespace quorlane::qlk {

// The "domain" and "domain_suffix" entries of a rule, as one trie.
class DomainMatcher : public succinct::DomainSet {
 public:
  explicit DomainMatcher(succinct::DomainSet set) : succinct::DomainSet(std::move(set)) {}
};

// AdGuard-style lines, as one trie.
class AdGuardMatcher : public succinct::DomainSet {
 public:
  explicit AdGuardMatcher(succinct::DomainSet set) : succinct::DomainSet(std::move(set)) {}
};

// Inclusive address ranges.
class IPSet : public network::IPRangeSet {};

}  // namespace quorlane::qlk
