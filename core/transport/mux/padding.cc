/*
 * Wraps a connection so that the first kPaddedRecords records in each direction carry random
 * padding, after which bytes pass through unchanged. A record is a four-byte header with the data
 * and padding lengths, then the data, then the padding. Reading and writing keep separate counts,
 * so one direction may already be plain while the other is still padded.
 */
#include "core/transport/mux/padding.h"

#include <openssl/rand.h>

#include <cstring>

namespace quorlane::mux {

network::Task<Error> PaddingConn::ReadFull(std::span<std::byte> out) {
  while (!out.empty()) {
    auto n = co_await upstream_->Read(out);
    if (!n) co_return n.error();
    out = out.subspan(*n);
  }
  co_return Error{};
}

network::Task<Result<size_t>> PaddingConn::Read(std::span<std::byte> out) {
  for (;;) {
    if (data_left_ > 0) {
      // Capped at the record's remaining data so that padding never reaches the caller. With 10
      // data bytes and a 4-byte buffer, successive full reads return 4, 4 and 2, and the last one
      // also drops the padding.
      auto n = co_await upstream_->Read(out.first(std::min(out.size(), data_left_)));
      if (!n) co_return n.error();
      data_left_ -= *n;
      if (data_left_ == 0 && padding_left_ > 0) {
        std::array<std::byte, kMaxPadding> skip;
        if (Error e = co_await ReadFull(std::span(skip).first(padding_left_))) co_return e;
        padding_left_ = 0;
      }
      PublishThrough();
      co_return *n;
    }
    // Tested only once the current record is used up, since the count rises at the header, before
    // its data is read.
    if (records_read_ >= kPaddedRecords) co_return co_await upstream_->Read(out);
    std::array<std::byte, 4> head;
    if (Error e = co_await ReadFull(head)) co_return e;
    ++records_read_;
    // Lengths are big-endian: bytes 0x01 0x2C mean 300.
    data_left_ = size_t(uint8_t(head[0])) << 8 | uint8_t(head[1]);
    padding_left_ = size_t(uint8_t(head[2])) << 8 | uint8_t(head[3]);
    PublishThrough();
    // The skip buffers hold kMaxPadding bytes, so a longer length must stop here.
    if (padding_left_ > kMaxPadding) co_return Error::New("padding of " + std::to_string(padding_left_) + " bytes");
    // A record without data loops on to the next header instead of returning zero bytes.
    if (data_left_ == 0 && padding_left_ > 0) {
      std::array<std::byte, kMaxPadding> skip;
      if (Error e = co_await ReadFull(std::span(skip).first(padding_left_))) co_return e;
      padding_left_ = 0;
    }
  }
}

network::Task<Error> PaddingConn::Write(std::span<const std::byte> data) {
  boost::asio::const_buffer one(data.data(), data.size());
  co_return co_await WriteBuffers(std::span(&one, 1));
}

network::Task<Error> PaddingConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  // Past the padded records, buffers go upstream without being copied.
  if (records_written_ >= kPaddedRecords) co_return co_await upstream_->WriteBuffers(data);
  // The opening records are few and small: they are gathered into one
  // buffer with their padding.
  std::vector<std::byte> whole;
  for (const auto& b : data) {
    auto* p = static_cast<const std::byte*>(b.data());
    whole.insert(whole.end(), p, p + b.size());
  }
  std::span<const std::byte> rest(whole);
  while (!rest.empty() && records_written_ < kPaddedRecords) {
    // The length field has 16 bits, so 70000 bytes become records of 65535 and 4465 if two padded
    // records remain.
    size_t n = std::min<size_t>(rest.size(), 0xFFFF);
    uint16_t draw = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw);
    // The + 1 makes kMaxPadding itself reachable.
    size_t padding = kMinPadding + draw % (kMaxPadding - kMinPadding + 1);
    record_.resize(4 + n + padding);
    record_[0] = std::byte(n >> 8);
    record_[1] = std::byte(n);
    record_[2] = std::byte(padding >> 8);
    record_[3] = std::byte(padding);
    std::memcpy(record_.data() + 4, rest.data(), n);
    RAND_bytes(reinterpret_cast<unsigned char*>(record_.data() + 4 + n), static_cast<int>(padding));
    ++records_written_;
    PublishThrough();
    if (Error e = co_await upstream_->Write(record_)) co_return e;
    rest = rest.subspan(n);
  }
  // Data left after the last padded record goes out without a header, as the reader expects.
  if (!rest.empty())
    if (Error e = co_await upstream_->Write(rest)) co_return e;
  // Swapping with an empty vector releases the memory, which clear() would keep.
  if (records_written_ >= kPaddedRecords) std::vector<std::byte>().swap(record_);
  co_return Error{};
}

}  // namespace quorlane::mux
