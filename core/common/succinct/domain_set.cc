/*
 * Builds and searches a trie over reversed domain names, so names that share an ending share a
 * path from the root. FromDomains and FromAdGuard turn their input into marked keys; FromKeys
 * numbers the nodes breadth first and writes a 0 bit per child and a 1 bit to close each node.
 * Lookups walk those bits in place: at bit `pos` of `node`, the label has index `pos - node` and
 * the child is node `pos + 1 - node`. BuildIndexes has to run once the arrays are filled, because
 * FirstEdge finds nodes through its rank and select tables.
 */
#include "core/common/succinct/domain_set.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <unordered_set>

namespace quorlane::succinct {
namespace {

// The markers and '*' (0x2A) sort below '-', '.', digits and letters. Keys are sorted by byte, so
// a scan of a node's labels meets them before the edge of such a name byte.
constexpr uint8_t kPrefixLabel = 0x0D;  // suffix with a leading dot: any name below
constexpr uint8_t kRootLabel = 0x0A;    // suffix without one: itself or below a dot
constexpr uint8_t kAnyLabel = 0x08;     // AdGuard: the line did not end with "^"
constexpr int kMaxAdGuardDepth = 100;
constexpr size_t kMaxNameLength = 255;

bool IsContinuation(uint8_t c) { return (c & 0xC0) == 0x80; }

// Writes the key of `name` into `out` (which has room for name.size()).
void ReverseInto(std::string_view name, char* out) {
  size_t end = name.size();
  size_t w = 0;
  // Copies one whole character at a time from the back: "a.é" becomes "é.a" with the two bytes of
  // é still in order.
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && IsContinuation(uint8_t(name[start]))) --start;
    std::memcpy(out + w, name.data() + start, end - start);
    w += end - start;
    end = start;
  }
}

void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  // Low seven bits first, the high bit meaning more follow: 300 is written as 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

Result<uint64_t> GetVarint(std::span<const uint8_t>& in) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return Error::New("unexpected EOF");
    uint8_t b = in[0];
    in = in.subspan(1);
    v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
  return Error::New("varint overflows a 64-bit integer");
}

Result<std::vector<uint64_t>> GetWords(std::span<const uint8_t>& in) {
  auto count = GetVarint(in);
  if (!count) return count.error();
  // Checked before the allocation, so a huge count cannot reserve memory the input does not back.
  // Dividing the size avoids the overflow that count * 8 could have.
  if (*count > in.size() / 8) return Error::New("unexpected EOF");
  std::vector<uint64_t> words(*count);
  for (auto& w : words) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
    w = v;
    in = in.subspan(8);
  }
  return words;
}

void PutWords(std::vector<uint8_t>& out, const std::vector<uint64_t>& words) {
  PutVarint(out, words.size());
  for (uint64_t w : words)
    for (int i = 7; i >= 0; --i) out.push_back(uint8_t(w >> (8 * i)));
}

void SetBit(std::vector<uint64_t>& words, size_t i) {
  // Grows just far enough for the highest 1 bit. Trailing nodes that are no leaves may thus have
  // no word at all, which Leaf reads as false.
  if (words.size() <= i / 64) words.resize(i / 64 + 1, 0);
  words[i / 64] |= uint64_t(1) << (i % 64);
}

// A key buffer on the stack for usual names, on the heap past that.
class KeyBuffer {
 public:
  explicit KeyBuffer(std::string_view name) {
    char* out = name.size() <= sizeof(inline_) ? inline_ : (heap_.resize(name.size()), heap_.data());
    ReverseInto(name, out);
    // The view points into this object's own storage, so a KeyBuffer must stay where it was built:
    // a copy's view would still refer to the source.
    key_ = std::string_view(out, name.size());
  }
  std::string_view key() const { return key_; }

 private:
  char inline_[255];
  std::string heap_;
  std::string_view key_;
};

}  // namespace

std::string ReverseDomain(std::string_view name) {
  std::string out(name.size(), '\0');
  ReverseInto(name, out.data());
  return out;
}

DomainSet DomainSet::FromDomains(std::span<const std::string> names, std::span<const std::string> suffixes) {
  std::vector<std::string> keys;
  keys.reserve(names.size() + suffixes.size());
  for (const auto& s : suffixes) {
    // ".example.com" gives "moc.elpmaxe." and kPrefixLabel, where the dot is part of the path;
    // "example.com" gives "moc.elpmaxe" and kRootLabel, where the lookup checks for the dot
    // itself.
    if (!s.empty() && s[0] == '.')
      keys.push_back(ReverseDomain(s) + char(kPrefixLabel));
    else
      keys.push_back(ReverseDomain(s) + char(kRootLabel));
  }
  for (const auto& n : names) keys.push_back(ReverseDomain(n));
  return FromKeys(std::move(keys));
}

DomainSet DomainSet::FromAdGuard(std::span<const std::string> lines) {
  std::vector<std::string> keys;
  keys.reserve(lines.size());
  for (std::string_view line : lines) {
    std::string key;
    // Markers are put on in reading order and reversed with the text. "||ads.com^" ends up as
    // "moc.sda" and kRootLabel, "|ads.com^" as plain "moc.sda", and "ads" as kAnyLabel, "sda",
    // kPrefixLabel.
    if (line.starts_with("||")) {
      line.remove_prefix(2);
      key.push_back(char(kRootLabel));
    } else if (line.starts_with("|")) {
      line.remove_prefix(1);
    } else {
      key.push_back(char(kPrefixLabel));
    }
    bool any_end = false;
    if (line.ends_with("^")) {
      line.remove_suffix(1);
    } else {
      if (line.ends_with(".")) line.remove_suffix(1);
      any_end = true;
    }
    key += line;
    if (any_end) key.push_back(char(kAnyLabel));
    keys.push_back(ReverseDomain(key));
  }
  return FromKeys(std::move(keys));
}

DomainSet DomainSet::FromKeys(std::vector<std::string> keys) {
  // Sorting puts keys with a common prefix side by side, so each node is one range of keys.
  // Duplicates must go, because the leaf test below steps over a single finished key per node.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  DomainSet set;
  struct Entry {
    size_t first, end, column;
  };
  // First in, first out gives breadth-first order, in which the n-th child edge leads to node n.
  // The lookups' child arithmetic depends on it. Keys "a" and "ab" give bits 0 1 0 1 1, labels
  // "ab", and leaves at nodes 1 and 2.
  std::deque<Entry> queue{{0, keys.size(), 0}};
  size_t node = 0, bit = 0;
  while (!queue.empty()) {
    Entry e = queue.front();
    queue.pop_front();
    // The key that ends here is the shortest of its range and therefore sorts first.
    if (e.first < e.end && keys[e.first].size() == e.column) {
      SetBit(set.leaves_, node);
      ++e.first;
    }
    for (size_t i = e.first; i < e.end;) {
      const char c = keys[i][e.column];
      size_t j = i;
      while (j < e.end && keys[j][e.column] == c) ++j;
      queue.push_back({i, j, e.column + 1});
      set.labels_.push_back(uint8_t(c));
      ++bit;  // a 0 bit per child
      i = j;
    }
    SetBit(set.label_bitmap_, bit++);
    ++node;
  }
  set.BuildIndexes();
  return set;
}

Result<DomainSet> DomainSet::Read(std::span<const uint8_t>& in) {
  if (in.empty()) return Error::New("unexpected EOF");
  in = in.subspan(1);  // set version, not checked
  DomainSet set;
  auto leaves = GetWords(in);
  if (!leaves) return leaves.error();
  auto bitmap = GetWords(in);
  if (!bitmap) return bitmap.error();
  auto count = GetVarint(in);
  if (!count) return count.error();
  // The three arrays are checked against the input but not against each other; Bit, Leaf, Label
  // and Select do the bounds checks when their sizes disagree.
  if (*count > in.size()) return Error::New("unexpected EOF");
  set.leaves_ = std::move(*leaves);
  set.label_bitmap_ = std::move(*bitmap);
  set.labels_.assign(in.begin(), in.begin() + *count);
  in = in.subspan(*count);
  set.BuildIndexes();
  return set;
}

std::vector<uint8_t> DomainSet::Write() const {
  std::vector<uint8_t> out;
  // The rank and select tables are not stored; Read rebuilds them.
  out.push_back(0);
  PutWords(out, leaves_);
  PutWords(out, label_bitmap_);
  PutVarint(out, labels_.size());
  out.insert(out.end(), labels_.begin(), labels_.end());
  return out;
}

void DomainSet::BuildIndexes() {
  label_bits_ = label_bitmap_.size() * 64;
  ranks_.assign(label_bitmap_.size() + 1, 0);
  selects_.clear();
  uint32_t ones = 0;
  for (size_t w = 0; w < label_bitmap_.size(); ++w) {
    ranks_[w] = ones;
    // Each round clears the lowest 1 bit, so the 1 bits are visited in ascending position and
    // numbers 0, 32, 64 and so on are recorded.
    for (uint64_t bits = label_bitmap_[w]; bits; bits &= bits - 1) {
      if (ones % 32 == 0) selects_.push_back(uint32_t(w * 64 + std::countr_zero(bits)));
      ++ones;
    }
  }
  ranks_[label_bitmap_.size()] = ones;
}

bool DomainSet::Bit(size_t pos) const {
  // Reading 1 past the end closes the node, which ends a scan that runs off the bitmap.
  if (pos >= label_bits_) return true;
  return (label_bitmap_[pos / 64] >> (pos % 64)) & 1;
}

bool DomainSet::Leaf(size_t node) const {
  if (node / 64 >= leaves_.size()) return false;
  return (leaves_[node / 64] >> (node % 64)) & 1;
}

size_t DomainSet::Select(size_t k) const {
  if (k / 32 >= selects_.size()) return SIZE_MAX;
  // Starts at the word holding the nearest recorded 1 bit at or before number k (from zero), then
  // moves on until the word's end rank exceeds k. With k = 40 and 30 ones before the word, ten
  // ones are cleared and the next is the answer.
  size_t w = selects_[k / 32] / 64;
  while (w < label_bitmap_.size() && ranks_[w + 1] <= k) ++w;
  if (w >= label_bitmap_.size()) return SIZE_MAX;
  uint64_t bits = label_bitmap_[w];
  for (size_t skip = k - ranks_[w]; skip > 0; --skip) bits &= bits - 1;
  return w * 64 + std::countr_zero(bits);
}

size_t DomainSet::FirstEdge(size_t node) const {
  if (node == 0) return 0;
  size_t p = Select(node - 1);
  // SIZE_MAX + 1 would wrap to 0 and send the lookup back to the root's edges.
  return p == SIZE_MAX ? SIZE_MAX : p + 1;
}

int DomainSet::Label(size_t pos, size_t node) const {
  if (pos < node || pos - node >= labels_.size()) return -1;
  return labels_[pos - node];
}

bool DomainSet::MatchDomain(std::string_view name) const {
  KeyBuffer buffer(name);
  const std::string_view key = buffer.key();
  size_t node = 0, pos = 0;
  for (const char ch : key) {
    const uint8_t c = uint8_t(ch);
    for (;; ++pos) {
      if (Bit(pos)) return false;
      const int label = Label(pos, node);
      if (label < 0) return false;
      if (label == kPrefixLabel) return true;
      const size_t child = pos + 1 - node;
      // The dot keeps the suffix on a label boundary: "example.com" covers "a.example.com" but not
      // "badexample.com".
      if (label == kRootLabel && c == '.' && Leaf(child)) return true;
      if (label == c) {
        node = child;
        pos = FirstEdge(node);
        break;
      }
    }
  }
  // The name is used up: it matches as an exact key or as the suffix itself, whose marker hangs
  // below this node.
  if (Leaf(node)) return true;
  for (;; ++pos) {
    if (Bit(pos)) return false;
    const int label = Label(pos, node);
    if (label < 0) return false;
    if (label == kPrefixLabel || label == kRootLabel) return true;
  }
}

// The search continued at `node` with the key from `i` on. Every
// (node, position) pair that failed is remembered for the rest of the
// lookup, and a "*" run is tried as "ends here, or takes one more byte"
// with a memo of its own, so a lookup takes at most about nodes x key
// length steps however the patterns nest.
bool DomainSet::SearchAdGuard(std::string_view key, size_t node, size_t i, int depth,
                              std::unordered_set<uint64_t>& tried) const {
  // Only wildcard steps raise the depth. Plain byte steps each consume a byte, so the key length
  // already bounds them.
  if (depth > kMaxAdGuardDepth) return false;
  // The low bit tells these entries from those of SearchAnyRun. `i` is at most 256 (255 name bytes
  // and a leading marker), so i << 1 stays within the ten low bits, clear of the node.
  const uint64_t memo = (uint64_t(node) << 10) | (uint64_t(i) << 1);
  if (tried.contains(memo)) return false;
  size_t pos = FirstEdge(node);
  if (i == key.size()) {
    if (Leaf(node)) return true;
    for (;; ++pos) {
      if (Bit(pos)) break;
      const int label = Label(pos, node);
      if (label < 0) break;
      if (label == kAnyLabel || label == kRootLabel || label == kPrefixLabel) return true;
      // A '*' may stand for nothing, so it is still followed at the end of the key.
      if (label == '*' && SearchAdGuard(key, pos + 1 - node, i, depth + 1, tried)) return true;
    }
    tried.insert(memo);
    return false;
  }
  const uint8_t c = uint8_t(key[i]);
  for (;; ++pos) {
    if (Bit(pos)) break;
    const int label = Label(pos, node);
    if (label < 0) break;
    const size_t child = pos + 1 - node;
    if (label == kPrefixLabel) return true;
    if (label == kRootLabel && c == '.' && Leaf(child)) return true;
    if (label == c) {
      // Following the byte's edge ends the scan of this node.
      if (SearchAdGuard(key, child, i + 1, depth, tried)) return true;
      break;
    }
    // The run starts at `i` itself, so it can be empty here too.
    if ((label == '*' || label == kAnyLabel) && SearchAnyRun(key, child, i, depth + 1, tried)) return true;
  }
  tried.insert(memo);
  return false;
}

// A run of any bytes from `i` on, then the search at `node`.
bool DomainSet::SearchAnyRun(std::string_view key, size_t node, size_t i, int depth,
                             std::unordered_set<uint64_t>& tried) const {
  for (size_t j = i; j <= key.size(); ++j) {
    const uint64_t memo = (uint64_t(node) << 10) | (uint64_t(j) << 1) | 1;
    // A run that failed from j fails from every later start too.
    if (!tried.insert(memo).second) return false;
    if (SearchAdGuard(key, node, j, depth, tried)) return true;
  }
  return false;
}

bool DomainSet::MatchAdGuard(std::string_view name) const {
  // No DNS name is longer.
  if (name.size() > kMaxNameLength) return false;
  std::string key = ReverseDomain(name);
  std::unordered_set<uint64_t> tried;
  if (SearchAdGuard(key, 0, 0, 0, tried)) return true;
  for (;;) {
    // Every try has its own key, so its memo starts empty.
    std::string any = char(kAnyLabel) + key;
    tried.clear();
    if (SearchAdGuard(any, 0, 0, 0, tried)) return true;
    const size_t dot = key.find('.');
    if (dot == std::string::npos) return false;
    key.erase(0, dot + 1);
  }
}

}  // namespace quorlane::succinct
