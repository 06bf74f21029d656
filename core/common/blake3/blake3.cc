/*
 * Hashes input as a binary tree. Update cuts it into 1024-byte chunks, compresses each in 64-byte
 * blocks and merges the chaining values of finished chunks on stack_; Finalize folds the open
 * chunk with that stack and expands the root into output. The newest block and chunk stay
 * uncompressed until more input arrives, because their flags depend on whether they are the last.
 * The plain, keyed and key-derivation modes share this path and differ only in the starting key
 * words and the mode flag.
 */
#include "core/common/blake3/blake3.h"

#include <cstring>

namespace quorlane::blake3 {
namespace {

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;
constexpr uint32_t kChunkStart = 1 << 0;
constexpr uint32_t kChunkEnd = 1 << 1;
constexpr uint32_t kParent = 1 << 2;
constexpr uint32_t kRoot = 1 << 3;
constexpr uint32_t kKeyedHash = 1 << 4;
constexpr uint32_t kDeriveKeyContext = 1 << 5;
constexpr uint32_t kDeriveKeyMaterial = 1 << 6;

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Word i of the next round's message comes from word kPermutation[i] of the current one, so the
// new m[0] is the old m[2].
constexpr size_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// n must stay within 1 to 31, since a shift by 32 is undefined; the calls here use 16, 12, 8 and
// 7.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void G(std::array<uint32_t, 16>& s, size_t a, size_t b, size_t c, size_t d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

std::array<uint32_t, 16> Compress(const std::array<uint32_t, 8>& cv, const std::array<uint32_t, 16>& block,
                                  uint64_t counter, uint32_t block_len, uint32_t flags) {
  std::array<uint32_t, 16> s = {cv[0],  cv[1],  cv[2],  cv[3],
                                cv[4],  cv[5],  cv[6],  cv[7],
                                kIV[0], kIV[1], kIV[2], kIV[3],
                                static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  std::array<uint32_t, 16> m = block;
  for (int round = 0; round < 7; ++round) {
    // The state is a 4x4 matrix held row by row: the first four calls mix its columns, the last
    // four its diagonals.
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    // The seventh round is the last to read m, so no permutation follows it.
    if (round < 6) {
      std::array<uint32_t, 16> permuted;
      for (size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
      m = permuted;
    }
  }
  for (size_t i = 0; i < 8; ++i) {
    // The lower half must take the upper half before the next line changes it. The lower eight
    // words form the chaining value; only root output uses all sixteen.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

// Assembles the word little-endian byte by byte, so the host's byte order and the pointer's
// alignment do not matter: bytes 01 02 00 00 give 0x0201.
uint32_t Load32(const std::byte* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::array<uint32_t, 16> BlockWords(const std::array<std::byte, 64>& block) {
  std::array<uint32_t, 16> words;
  for (size_t i = 0; i < 16; ++i) words[i] = Load32(block.data() + 4 * i);
  return words;
}

std::array<uint32_t, 8> First8(const std::array<uint32_t, 16>& s) {
  std::array<uint32_t, 8> out;
  std::copy(s.begin(), s.begin() + 8, out.begin());
  return out;
}

std::array<uint32_t, 8> KeyWords(std::span<const std::byte, kKeySize> key) {
  std::array<uint32_t, 8> words;
  for (size_t i = 0; i < 8; ++i) words[i] = Load32(key.data() + 4 * i);
  return words;
}

}  // namespace

Hasher::Hasher() : Hasher(kIV, 0) {}

Hasher::Hasher(const std::array<uint32_t, 8>& key, uint32_t flags)
    : key_(key), flags_(flags), chunk_(NewChunk(key, 0, flags)) {}

Hasher Hasher::Keyed(std::span<const std::byte, kKeySize> key) { return Hasher(KeyWords(key), kKeyedHash); }

// Runs two hashes: the context string is hashed to 32 bytes, which become the key words of the
// returned hasher. The separate flags keep the two stages from producing each other's values.
Hasher Hasher::DeriveKey(std::string_view context) {
  Hasher context_hasher(kIV, kDeriveKeyContext);
  context_hasher.Update(std::as_bytes(std::span(context)));
  std::array<std::byte, kKeySize> context_key;
  context_hasher.Finalize(context_key);
  return Hasher(KeyWords(context_key), kDeriveKeyMaterial);
}

Hasher::ChunkState Hasher::NewChunk(const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t flags) {
  ChunkState chunk;
  // Each chunk starts from the key words rather than the previous chunk's result; the counter is
  // what ties it to its position.
  chunk.cv = key;
  chunk.counter = counter;
  chunk.flags = flags;
  return chunk;
}

void Hasher::UpdateChunk(ChunkState& chunk, std::span<const std::byte> input) {
  while (!input.empty()) {
    // A full block is compressed only once more input shows it is not the
    // chunk's last.
    if (chunk.block_len == kBlockLen) {
      uint32_t start = chunk.blocks_compressed == 0 ? kChunkStart : 0;
      chunk.cv = First8(Compress(chunk.cv, BlockWords(chunk.block), chunk.counter, kBlockLen, chunk.flags | start));
      ++chunk.blocks_compressed;
      // A short final block is compressed together with its padding, so bytes left over from the
      // previous block would change the hash.
      chunk.block.fill(std::byte{0});
      chunk.block_len = 0;
    }
    size_t take = std::min(kBlockLen - chunk.block_len, input.size());
    std::memcpy(chunk.block.data() + chunk.block_len, input.data(), take);
    chunk.block_len += take;
    input = input.subspan(take);
  }
}

// Describes the chunk's last compression without running it, so that Finalize can still add kRoot.
// Empty input gives a zero block of length 0 carrying both the start and the end flag.
Hasher::Output Hasher::ChunkOutput(const ChunkState& chunk) {
  uint32_t start = chunk.blocks_compressed == 0 ? kChunkStart : 0;
  return {chunk.cv, BlockWords(chunk.block), chunk.counter, static_cast<uint32_t>(chunk.block_len),
          chunk.flags | start | kChunkEnd};
}

Hasher::Output Hasher::ParentOutput(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right) const {
  Output out{key_, {}, 0, kBlockLen, kParent | flags_};
  std::copy(left.begin(), left.end(), out.block.begin());
  std::copy(right.begin(), right.end(), out.block.begin() + 8);
  return out;
}

std::array<uint32_t, 8> Hasher::ChainingValue(const Output& output) {
  return First8(Compress(output.cv, output.block, output.counter, output.block_len, output.flags));
}

// total_chunks counts the chunk being added and must not be zero, or the loop would not end. With
// 4 chunks (binary 100) the stack holds the pair 0-1 and chunk 2; chunk 3 merges with 2, then with
// the pair, leaving one entry. With 3 chunks nothing merges.
void Hasher::PushChunkValue(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count closes one subtree.
  while ((total_chunks & 1) == 0) {
    cv = ChainingValue(ParentOutput(stack_.back(), cv));
    stack_.pop_back();
    total_chunks >>= 1;
  }
  stack_.push_back(cv);
}

void Hasher::Update(std::span<const std::byte> input) {
  while (!input.empty()) {
    // A full chunk is closed only when more input follows, so exactly 1024 bytes leave the stack
    // empty and the chunk itself becomes the root.
    if (chunk_.Len() == kChunkLen) {
      auto cv = ChainingValue(ChunkOutput(chunk_));
      uint64_t total = chunk_.counter + 1;
      PushChunkValue(cv, total);
      chunk_ = NewChunk(key_, total, flags_);
    }
    size_t take = std::min(kChunkLen - chunk_.Len(), input.size());
    UpdateChunk(chunk_, input.first(take));
    input = input.subspan(take);
  }
}

void Hasher::Finalize(std::span<std::byte> out) const {
  Output output = ChunkOutput(chunk_);
  // The top of the stack is the nearest subtree to the left, so folding goes from the top down.
  // Only copies are changed, which lets Update continue afterwards.
  for (size_t i = stack_.size(); i > 0; --i) output = ParentOutput(stack_[i - 1], ChainingValue(output));
  uint64_t counter = 0;
  while (!out.empty()) {
    // Here the counter numbers output blocks: 100 bytes take two compressions, with counters 0 and
    // 1, and the second supplies 36 bytes.
    auto words = Compress(output.cv, output.block, counter++, output.block_len, output.flags | kRoot);
    size_t n = std::min<size_t>(out.size(), kBlockLen);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(words[i / 4] >> (8 * (i % 4)));
    out = out.subspan(n);
  }
}

std::array<std::byte, kOutSize> Hash(std::span<const std::byte> input) {
  Hasher hasher;
  hasher.Update(input);
  std::array<std::byte, kOutSize> out;
  hasher.Finalize(out);
  return out;
}

void DeriveKey(std::string_view context, std::span<const std::byte> material, std::span<std::byte> out) {
  Hasher hasher = Hasher::DeriveKey(context);
  hasher.Update(material);
  hasher.Finalize(out);
}

}  // namespace quorlane::blake3
