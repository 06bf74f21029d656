/*
 * Walks a list of byte chunks with one cursor (chunk_ and offset_) and a running count of unread
 * bytes. Whatever moves the cursor lowers remaining_ by the same amount, so the two must change
 * together. Take and ReadLine hand out views into the chunks where they can and otherwise go
 * through Read or ReadByte into the caller's scratch.
 */
#include "core/common/sniff/stream_reader.h"

#include <algorithm>
#include <cstring>

namespace quorlane::sniff {

// chunks_ points at the reader's own single_ here, which is why copying cannot be memberwise.
StreamReader::StreamReader(Bytes bytes) : single_(bytes), chunks_(&single_, 1), remaining_(bytes.size()) {}

StreamReader::StreamReader(std::span<const Bytes> chunks) : chunks_(chunks) {
  for (const auto& c : chunks) remaining_ += c.size();
  Normalize();
}

StreamReader& StreamReader::operator=(const StreamReader& other) {
  single_ = other.single_;
  // A list that is the other reader's single_ is redirected to this one's copy, else the copy
  // would point into the other object; an outside list is shared.
  chunks_ = other.chunks_.data() == &other.single_ ? std::span<const Bytes>(&single_, 1) : other.chunks_;
  chunk_ = other.chunk_;
  offset_ = other.offset_;
  remaining_ = other.remaining_;
  return *this;
}

// Moves past exhausted chunks so that chunk_ points at unread bytes.
void StreamReader::Normalize() {
  // A loop rather than one step, because empty chunks may follow.
  while (chunk_ < chunks_.size() && offset_ == chunks_[chunk_].size()) {
    ++chunk_;
    offset_ = 0;
  }
}

size_t StreamReader::Read(std::span<std::byte> out) {
  size_t done = 0;
  Normalize();
  while (done < out.size() && chunk_ < chunks_.size()) {
    auto c = chunks_[chunk_].subspan(offset_);
    size_t n = std::min(c.size(), out.size() - done);
    std::memcpy(out.data() + done, c.data(), n);
    done += n;
    offset_ += n;
    Normalize();
  }
  remaining_ -= done;
  return done;
}

bool StreamReader::ReadByte(uint8_t& out) {
  std::byte b;
  if (Read({&b, 1}) != 1) return false;
  out = static_cast<uint8_t>(b);
  return true;
}

size_t StreamReader::Skip(size_t n) {
  size_t done = 0;
  Normalize();
  while (done < n && chunk_ < chunks_.size()) {
    size_t step = std::min(chunks_[chunk_].size() - offset_, n - done);
    done += step;
    offset_ += step;
    Normalize();
  }
  remaining_ -= done;
  return done;
}

Bytes StreamReader::Take(size_t n, std::vector<std::byte>& scratch) {
  Normalize();
  n = std::min(n, remaining_);
  // With 3 bytes left in the chunk, n = 3 is served in place and n = 4 goes through scratch.
  if (chunk_ < chunks_.size() && chunks_[chunk_].size() - offset_ >= n) {
    Bytes in_place = chunks_[chunk_].subspan(offset_, n);
    offset_ += n;
    remaining_ -= n;
    return in_place;
  }
  scratch.resize(n);
  Read(scratch);
  return scratch;
}

std::string_view StreamReader::ReadLine(size_t limit, std::string& scratch, bool& complete) {
  complete = false;
  Normalize();
  // The common case: the line ends inside the current chunk.
  if (chunk_ < chunks_.size()) {
    auto c = chunks_[chunk_].subspan(offset_);
    auto window = c.first(std::min(c.size(), limit));
    const auto* base = reinterpret_cast<const char*>(window.data());
    if (const void* lf = std::memchr(base, '\n', window.size())) {
      size_t len = static_cast<const char*>(lf) - base;
      complete = true;
      offset_ += len + 1;
      remaining_ -= len + 1;
      return {base, len};
    }
    // Nothing can extend the line, or the limit is spent, so the window goes out incomplete.
    // Otherwise nothing has been consumed yet and the bytewise path restarts from the same
    // position.
    if (chunk_ + 1 >= chunks_.size() || window.size() == limit) {
      offset_ += window.size();
      remaining_ -= window.size();
      return {base, window.size()};
    }
  }
  scratch.clear();
  uint8_t b;
  while (scratch.size() < limit && ReadByte(b)) {
    if (b == '\n') {
      complete = true;
      break;
    }
    scratch.push_back(static_cast<char>(b));
  }
  return scratch;
}

}  // namespace quorlane::sniff
