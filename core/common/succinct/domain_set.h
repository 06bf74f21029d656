// A succinct trie of domain keys: two bitmaps and a byte array, matched in
// place without expanding the names. The domain form holds exact names
// and suffixes; the AdGuard form holds lines in AdGuard filter syntax. The
// stored layout is also the form these sets take inside binary rule-set
// files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/common/result.h"

namespace quorlane::succinct {

class DomainSet {
 public:
  DomainSet() = default;

  // Domain form: exact names and suffixes (a suffix with a leading "."
  // matches only names below it; one without also matches itself).
  static DomainSet FromDomains(std::span<const std::string> names, std::span<const std::string> suffixes);
  // AdGuard form: "||name^", "|name^", "name", with "*" for any run.
  static DomainSet FromAdGuard(std::span<const std::string> lines);
  // From raw keys (already reversed and marked).
  static DomainSet FromKeys(std::vector<std::string> keys);

  // The stored layout: a version byte, the leaf bitmap, the label bitmap
  // (each a varint word count and big-endian 64-bit words) and the labels
  // (a varint byte count and the bytes). Reading consumes from `in`.
  static Result<DomainSet> Read(std::span<const uint8_t>& in);
  std::vector<uint8_t> Write() const;

  // `name` in lower case. The domain lookup allocates nothing for names of
  // up to 255 bytes; the AdGuard lookup answers no for longer names. Neither
  // reads outside the arrays of an inconsistent stored set.
  bool MatchDomain(std::string_view name) const;
  bool MatchAdGuard(std::string_view name) const;

  bool empty() const { return labels_.empty() && leaves_.empty(); }

 private:
  void BuildIndexes();
  bool Bit(size_t pos) const;  // a position past the bitmap reads as 1
  bool Leaf(size_t node) const;
  size_t FirstEdge(size_t node) const;
  size_t Select(size_t k) const;             // SIZE_MAX when there is no such 1 bit
  int Label(size_t pos, size_t node) const;  // -1 when out of range
  bool SearchAdGuard(std::string_view key, size_t node, size_t i, int depth, std::unordered_set<uint64_t>& tried) const;
  bool SearchAnyRun(std::string_view key, size_t node, size_t i, int depth, std::unordered_set<uint64_t>& tried) const;

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> label_bitmap_;
  std::vector<uint8_t> labels_;
  size_t label_bits_ = 0;          // meaningful bits of the label bitmap
  std::vector<uint32_t> ranks_;    // ones before each word, one more for the end
  std::vector<uint32_t> selects_;  // position of every 32nd 1 bit
};

// The key of a name: reversed by characters, UTF-8 sequences kept whole.
std::string ReverseDomain(std::string_view name);

}  // namespace quorlane::succinct
