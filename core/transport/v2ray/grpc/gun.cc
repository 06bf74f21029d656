/*
 * Puts byte streams into length-prefixed messages and takes them out again. Writes place one
 * header before the caller's buffers and send them together. Reads parse headers from a small
 * internal buffer, then deliver the data from that buffer or straight from the stream below.
 * Between reads, remaining_ and started_ hold the position within a message.
 */
#include "core/transport/v2ray/grpc/gun.h"

#include <algorithm>
#include <cstring>

namespace quorlane::v2ray::grpc {

size_t PutGunHeader(std::span<std::byte, kMaxGunHeader> out, uint64_t n) {
  uint8_t varint[10];
  size_t v = 0;
  uint64_t rest = n;
  do {
    uint8_t b = rest & 0x7f;
    rest >>= 7;
    varint[v++] = static_cast<uint8_t>(b | (rest ? 0x80 : 0));
  } while (rest);
  // Counts the tag, the varint and the data. For 300 bytes the varint is AC 02 and the length 303,
  // so the header is 00 00 00 01 2F 0A AC 02. The field has four bytes, so the sum must stay below
  // 2^32.
  uint64_t length = 1 + v + n;
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  p[0] = 0;
  p[1] = static_cast<uint8_t>(length >> 24);
  p[2] = static_cast<uint8_t>(length >> 16);
  p[3] = static_cast<uint8_t>(length >> 8);
  p[4] = static_cast<uint8_t>(length);
  p[5] = 0x0A;
  std::memcpy(p + 6, varint, v);
  return 6 + v;
}

// AC 02 returns 2 with the value 300; AC alone returns 0, and the value is then only partial.
int ParseVarint(std::span<const std::byte> in, uint64_t& value) {
  value = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i == 10) return -1;
    auto b = std::to_integer<uint8_t>(in[i]);
    if (i < 10) value |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return static_cast<int>(i + 1);
  }
  return in.size() >= 10 ? -1 : 0;
}

network::Task<Error> GunConn::Fill() {
  // Unread bytes move to the front so that a split header becomes contiguous. Read calls this with
  // at most 15 bytes pending, so there is room left to read into.
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  auto n = co_await upstream_->Read(std::span(rbuf_).subspan(rend_));
  if (!n) co_return n.error();
  rend_ += *n;
  co_return Error{};
}

network::Task<Result<size_t>> GunConn::Read(std::span<std::byte> out) {
  // Messages without data are skipped: a read returns at least one byte.
  while (!started_) {
    // The prefix and the tag are not examined; the varint decides.
    uint64_t n = 0;
    int used = rend_ - rpos_ > 6 ? ParseVarint(std::span(rbuf_).subspan(rpos_ + 6, rend_ - rpos_ - 6), n) : 0;
    if (used < 0) co_return Error::New("v2ray-grpc: invalid varint");
    if (used == 0) {
      // An end of the body here, even inside a prefix, ends the stream.
      if (Error err = co_await Fill()) co_return err;
      continue;
    }
    rpos_ += 6 + static_cast<size_t>(used);
    remaining_ = n;
    started_ = n > 0;
  }
  // Capped at the message's remaining bytes, so a direct read cannot swallow the next header.
  // Buffered bytes go first to keep the order.
  size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, out.size()));
  size_t n;
  if (rpos_ < rend_) {
    n = std::min(want, rend_ - rpos_);
    std::memcpy(out.data(), rbuf_.data() + rpos_, n);
    rpos_ += n;
  } else {
    auto r = co_await upstream_->Read(out.first(want));
    if (!r) co_return r.error();
    n = *r;
  }
  remaining_ -= n;
  if (remaining_ == 0) started_ = false;
  co_return n;
}

network::Task<Error> GunConn::Write(std::span<const std::byte> data) {
  boost::asio::const_buffer b(data.data(), data.size());
  co_return co_await WriteBuffers(std::span(&b, 1));
}

network::Task<Error> GunConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  size_t total = 0;
  for (const auto& b : data) total += b.size();
  std::array<std::byte, kMaxGunHeader> header;
  size_t hlen = PutGunHeader(header, total);
  boost::asio::const_buffer few[8];
  // Up to seven buffers fit beside the header without a heap allocation. Header and array live in
  // this frame until the awaited write ends.
  if (data.size() < 8) {
    few[0] = boost::asio::const_buffer(header.data(), hlen);
    std::copy(data.begin(), data.end(), few + 1);
    co_return co_await upstream_->WriteBuffers(std::span(few, data.size() + 1));
  }
  std::vector<boost::asio::const_buffer> parts;
  parts.reserve(data.size() + 1);
  parts.emplace_back(header.data(), hlen);
  parts.insert(parts.end(), data.begin(), data.end());
  co_return co_await upstream_->WriteBuffers(parts);
}

network::Task<Error> GunConn::WaitReadable() {
  // Bytes already buffered here would not make the stream below readable again.
  if (rpos_ < rend_) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

}  // namespace quorlane::v2ray::grpc
