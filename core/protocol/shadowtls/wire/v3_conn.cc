/*
 * Carries a byte stream inside application-data records, each tagged with a running HMAC.
 * NextFrame buffers one whole record, checks its tag and leaves the payload in the read-ahead
 * buffer, where remaining_ counts it down as Read copies it out. Write does the reverse, cutting
 * the data into tagged records. read_ and write_ depend on what has passed in their direction, so
 * frames must be processed strictly in order.
 */
#include "core/protocol/shadowtls/wire/v3_conn.h"

#include <cstring>

namespace quorlane::shadowtls {

const Error& ErrBadRecordMac() {
  static const Error e = Error::New("shadowtls: bad record MAC");
  return e;
}

V3Conn::V3Conn(std::shared_ptr<network::BufferedConn> conn, size_t remaining, StreamHmac read, StreamHmac write,
               std::optional<StreamHmac> residual)
    : WrapperConn(std::move(conn)),
      remaining_(remaining),
      read_(read),
      write_(write),
      residual_(residual) {
  // Copies go through the framing.
  layer_.reads_through = false;
  layer_.writes_through = false;
}

network::Task<Result<bool>> V3Conn::NextFrame() {
  // A frame holding just a tag, or a dropped leftover, keeps remaining_ at zero, so the loop goes
  // on to the next record.
  while (remaining_ == 0) {
    if (Error e = co_await buffered().Fill(kRecordHeaderLength)) co_return e;
    RecordHeader h;
    (void)ParseRecordHeader(buffered().Buffered(), h);
    if (h.type == kAlert) co_return false;
    // The lower bound matters below: the tag copy and the subspan after it need at least
    // kV3TagSize bytes.
    if (h.type != kApplicationData || h.length < kV3TagSize || h.length > kMaxRecordPayload) {
      co_return Error::New("shadowtls: unexpected TLS record of type " + std::to_string(h.type) + " and " +
                           std::to_string(h.length) + " bytes");
    }
    // The header has not been consumed yet, so the amount to fill counts it again.
    if (Error e = co_await buffered().Fill(kRecordHeaderLength + h.length)) co_return e;
    auto frame = buffered().Buffered().subspan(kRecordHeaderLength, h.length);
    V3Tag seen;
    std::memcpy(seen.data(), frame.data(), seen.size());
    auto data = frame.subspan(kV3TagSize);
    // The check runs on a copy, so a mismatch leaves read_ as it was for the next frame.
    StreamHmac tried = read_;
    tried.Update(data);
    if (tried.Tag() == seen) {
      read_ = tried;
      // The accepted tag is fed back into the HMAC, as Write does on its side; without it the next
      // tag would not match.
      read_.Update(seen);
      residual_.reset();
      // The payload stays buffered: a record of kV3TagSize + 100 bytes sets remaining_ to 100.
      buffered().Consume(kRecordHeaderLength + kV3TagSize);
      remaining_ = data.size();
      continue;
    }
    if (residual_) {
      // This HMAC advances over the data alone; its tag is not fed back, unlike in the peer's own
      // stream.
      StreamHmac leftover = *residual_;
      leftover.Update(data);
      if (leftover.Tag() == seen) {
        *residual_ = leftover;
        buffered().Consume(kRecordHeaderLength + h.length);
        continue;
      }
    }
    // A TLS alert record: version 3.3, a two-byte body, level 2 (fatal), description 20
    // (bad_record_mac).
    static constexpr std::byte kBadRecordMacAlert[] = {std::byte{kAlert}, std::byte{3}, std::byte{3}, std::byte{0},
                                                       std::byte{2},      std::byte{2}, std::byte{20}};
    (void)co_await upstream_->Write(kBadRecordMacAlert);
    co_return ErrBadRecordMac();
  }
  co_return true;
}

network::Task<Result<size_t>> V3Conn::Read(std::span<std::byte> out) {
  if (out.empty()) co_return size_t{0};
  auto more = co_await NextFrame();
  if (!more) co_return more.error();
  if (!*more) co_return ErrEOF();
  // The whole frame is buffered: it was verified there.
  auto ready = buffered().Buffered();
  size_t n = std::min({out.size(), remaining_, ready.size()});
  std::memcpy(out.data(), ready.data(), n);
  buffered().Consume(n);
  remaining_ -= n;
  co_return n;
}

network::Task<Error> V3Conn::WaitReadable() {
  if (remaining_ > 0) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

network::Task<Error> V3Conn::Write(std::span<const std::byte> data) {
  while (!data.empty()) {
    // Room for the tag is set aside, so the record payload stays within kMaxWritePayload.
    size_t n = std::min(data.size(), kMaxWritePayload - kV3TagSize);
    auto chunk = data.first(n);
    write_.Update(chunk);
    V3Tag tag = write_.Tag();
    write_.Update(tag);
    PutRecordHeader(std::span(write_header_).first<kRecordHeaderLength>(),
                    {kApplicationData, 0x0303, static_cast<uint16_t>(kV3TagSize + n)});
    std::memcpy(write_header_.data() + kRecordHeaderLength, tag.data(), tag.size());
    // write_header_ is a member and the chunk is the caller's memory, so both must stay unchanged
    // until the write finishes, and writes must not overlap.
    std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(write_header_),
                                                     boost::asio::buffer(chunk.data(), chunk.size())};
    if (Error e = co_await upstream_->WriteBuffers(buffers)) co_return e;
    data = data.subspan(n);
  }
  co_return Error{};
}

network::Task<Error> V3Conn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  // Buffers are not merged: each non-empty one starts a record of its own.
  for (const auto& b : data)
    if (Error e = co_await Write({static_cast<const std::byte*>(b.data()), b.size()})) co_return e;
  co_return Error{};
}

}  // namespace quorlane::shadowtls
