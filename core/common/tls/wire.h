// Big-endian readers and writers over byte spans: the TLS wire's integers
// and length-prefixed vectors. The reader never reads past its span and
// reports a short or malformed input through `ok()`; the writer writes into
// a buffer the caller owns and reports overflow the same way, so building
// a message allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace quorlane::tlsengine {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;
using MutableByteSpan = std::span<uint8_t>;

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteSpan data) : data_(data) {}

  bool ok() const { return ok_; }
  bool empty() const { return pos_ == data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  // Marks the input malformed; every later read fails.
  void Fail() { ok_ = false; }

  uint8_t U8() { return static_cast<uint8_t>(Int(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Int(2)); }
  uint32_t U24() { return static_cast<uint32_t>(Int(3)); }
  uint32_t U32() { return static_cast<uint32_t>(Int(4)); }

  // The next `n` bytes, or an empty span (and failure) when short.
  ByteSpan Take(size_t n) {
    if (!ok_ || remaining() < n) {
      ok_ = false;
      return {};
    }
    ByteSpan out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  ByteSpan Rest() { return Take(remaining()); }
  // A vector with a length prefix of `prefix` bytes (1, 2 or 3).
  ByteSpan Vector(int prefix) { return Take(Int(prefix)); }
  // A sub-reader over a length-prefixed vector.
  Reader Sub(int prefix) {
    ByteSpan body = Vector(prefix);
    Reader r(body);
    if (!ok_) r.Fail();
    return r;
  }

 private:
  uint64_t Int(int n) {
    if (!ok_ || remaining() < static_cast<size_t>(n)) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }

  ByteSpan data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// A byte buffer that grows without zero-filling what it adds, for output
// that is written over at once (sealed records); it keeps its capacity.
class GrowBuffer {
 public:
  uint8_t* data() { return buf_.get(); }
  const uint8_t* data() const { return buf_.get(); }
  size_t size() const { return size_; }
  // Makes the size `n`; new bytes are left as they are.
  void resize(size_t n) {
    if (n > cap_) {
      const size_t cap = std::max(n, cap_ * 2);
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[cap]);
      if (size_) std::memcpy(bigger.get(), buf_.get(), size_);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    size_ = n;
  }
  void clear() { size_ = 0; }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0, cap_ = 0;
};

// Writes into a growable buffer the caller keeps (its capacity is reused)
// or into a fixed span. Length prefixes are reserved first and filled in
// when their vector ends.
class Writer {
 public:
  explicit Writer(Bytes& out) : grow_(&out) {}
  explicit Writer(MutableByteSpan out) : fixed_(out) {}

  bool ok() const { return ok_; }
  size_t size() const { return grow_ ? grow_->size() : used_; }
  uint8_t* data() { return grow_ ? grow_->data() : fixed_.data(); }

  void U8(uint8_t v) { Int(v, 1); }
  void U16(uint16_t v) { Int(v, 2); }
  void U24(uint32_t v) { Int(v, 3); }
  void U32(uint32_t v) { Int(v, 4); }
  void Put(ByteSpan bytes) {
    uint8_t* p = Grow(bytes.size());
    if (p && !bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  }
  void Zeros(size_t n) {
    uint8_t* p = Grow(n);
    if (p) std::memset(p, 0, n);
  }
  // Starts a vector with a `prefix`-byte length; returns its mark for End.
  size_t Begin(int prefix) {
    size_t mark = size();
    Int(0, prefix);
    return mark | (static_cast<size_t>(prefix) << 56);
  }
  // Ends the vector begun at `mark`, writing its length.
  void End(size_t mark) {
    const int prefix = static_cast<int>(mark >> 56);
    const size_t at = mark & ((size_t{1} << 56) - 1);
    if (!ok_) return;
    const size_t len = size() - at - prefix;
    if (prefix < 8 && len >= (size_t{1} << (8 * prefix))) {
      ok_ = false;
      return;
    }
    uint8_t* p = data() + at;
    for (int i = prefix - 1; i >= 0; --i) {
      p[i] = static_cast<uint8_t>(len >> (8 * (prefix - 1 - i)));
    }
  }

 private:
  void Int(uint64_t v, int n) {
    uint8_t* p = Grow(n);
    if (!p) return;
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
  }
  uint8_t* Grow(size_t n) {
    if (!ok_) return nullptr;
    if (grow_) {
      size_t at = grow_->size();
      grow_->resize(at + n);
      return grow_->data() + at;
    }
    if (fixed_.size() - used_ < n) {
      ok_ = false;
      return nullptr;
    }
    uint8_t* p = fixed_.data() + used_;
    used_ += n;
    return p;
  }

  Bytes* grow_ = nullptr;
  MutableByteSpan fixed_;
  size_t used_ = 0;
  bool ok_ = true;
};

}  // namespace quorlane::tlsengine
