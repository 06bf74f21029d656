/*
 * Parses and writes TLS record headers, computes the password-keyed marks and carries the proxied
 * stream in application-data records. ReadRecord takes whole records from a BufferedConn; a
 * RecordConn can then continue on the same BufferedConn, so bytes already read ahead aren't lost.
 * Inside RecordConn, NextRecord consumes headers, marks and unwanted records and leaves in
 * `remaining_` the payload bytes that Read may still return. Writing keeps its own header buffer
 * and prefix, apart from the reading state.
 */
#include "core/protocol/shadowtls/wire/record.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstring>

namespace quorlane::shadowtls {

// Returns the header's size on success, so 0 can only mean too few bytes, and `out` is then
// untouched. Both 16-bit fields are big-endian: the bytes 23, 3, 3, 1, 44 give type 23, version
// 0x0303 and length 1 * 256 + 44 = 300.
size_t ParseRecordHeader(std::span<const std::byte> data, RecordHeader& out) {
  if (data.size() < kRecordHeaderLength) return 0;
  auto b = [&](size_t i) { return static_cast<uint16_t>(static_cast<uint8_t>(data[i])); };
  out.type = static_cast<uint8_t>(b(0));
  out.version = static_cast<uint16_t>(b(1) << 8 | b(2));
  out.length = static_cast<uint16_t>(b(3) << 8 | b(4));
  return kRecordHeaderLength;
}

void PutRecordHeader(std::span<std::byte, kRecordHeaderLength> out, const RecordHeader& h) {
  out[0] = std::byte{h.type};
  out[1] = std::byte(h.version >> 8);
  out[2] = std::byte(h.version);
  out[3] = std::byte(h.length >> 8);
  out[4] = std::byte(h.length);
}

network::Task<Result<RecordHeader>> ReadRecord(network::BufferedConn& conn, std::vector<std::byte>& out) {
  if (Error e = co_await conn.Fill(kRecordHeaderLength)) co_return e;
  RecordHeader h;
  (void)ParseRecordHeader(conn.Buffered(), h);
  // Checked before the payload is waited for. The largest accepted record is 5 + 18432 = 18437
  // bytes, which fits the 32768 of kRecordBufferSize.
  if (h.length > kMaxRecordPayload) co_return Error::New("TLS record of " + std::to_string(h.length) + " bytes");
  size_t total = kRecordHeaderLength + h.length;
  if (Error e = co_await conn.Fill(total)) co_return e;
  auto bytes = conn.Buffered().first(total);
  // The bytes are copied before Consume, because `bytes` is only a view into the connection's
  // buffer.
  out.assign(bytes.begin(), bytes.end());
  conn.Consume(total);
  co_return h;
}

namespace {

EVP_MAC* HmacAlgorithm() {
  // Fetched once on first use and kept for the life of the process; every MarkHmac shares it.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

MarkHmac::MarkHmac(std::string_view password) : ctx_(EVP_MAC_CTX_new(HmacAlgorithm())) {
  char digest[] = "SHA1";
  // Length 0 makes OpenSSL measure the string itself. The array is writable because the parameter
  // takes a non-const pointer.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(password.data()), password.size(), params);
}

MarkHmac::~MarkHmac() { EVP_MAC_CTX_free(ctx_); }

void MarkHmac::Update(std::span<const std::byte> data) {
  EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

Mark MarkHmac::Peek() const {
  // Finalizing ends a context, so it is done on a duplicate and `ctx_` can go on taking input.
  EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  EVP_MAC_final(copy, out, &n, sizeof out);
  EVP_MAC_CTX_free(copy);
  Mark mark{};
  // SHA-1 yields 20 bytes, of which the first 8 form the mark.
  std::memcpy(mark.data(), out, mark.size());
  return mark;
}

Mark ServerMark(std::string_view password, const Mark& client) {
  MarkHmac hmac(password);
  hmac.Update(client);
  static constexpr std::byte kServer[] = {std::byte{'S'}};
  hmac.Update(kServer);
  return hmac.Peek();
}

RecordConn::RecordConn(std::shared_ptr<network::BufferedConn> conn, size_t remaining, std::optional<Mark> write_prefix,
                       std::optional<Mark> read_mark)
    : WrapperConn(std::move(conn)),
      remaining_(remaining),
      write_prefix_(write_prefix),
      read_mark_(read_mark) {
  // Copies go through the framing.
  layer_.reads_through = false;
  layer_.writes_through = false;
}

network::Task<Result<bool>> RecordConn::NextRecord() {
  // Loops rather than testing once, because a record may hold no payload: an empty one, or one
  // with nothing after its mark, leaves `remaining_` at 0 and the next header is read.
  while (remaining_ == 0) {
    if (Error e = co_await buffered().ReadFull(read_header_)) co_return e;
    RecordHeader h;
    (void)ParseRecordHeader(read_header_, h);
    if (h.type == kAlert) co_return false;
    size_t length = h.length;
    // While a mark is awaited, its 8 bytes are taken off the front of the record. If a record of
    // 108 bytes matches, 100 bytes of data remain; if it doesn't, those 100 are skipped below. A
    // record shorter than the mark can't match and is skipped whole.
    if (h.type == kApplicationData && read_mark_ && length >= read_mark_->size()) {
      Mark seen;
      if (Error e = co_await buffered().ReadFull(seen)) co_return e;
      length -= seen.size();
      if (seen == *read_mark_) {
        // The mark is expected once; later application-data records are payload from their first
        // byte.
        read_mark_.reset();
        remaining_ = length;
        continue;
      }
    }
    if (h.type == kApplicationData && !read_mark_) {
      remaining_ = length;
      continue;
    }
    // Records of the handshake server left over from its handshake.
    std::array<std::byte, 1024> skip;
    while (length > 0) {
      size_t n = std::min(length, skip.size());
      if (Error e = co_await buffered().ReadFull(std::span(skip).first(n))) co_return e;
      length -= n;
    }
  }
  co_return true;
}

network::Task<Result<size_t>> RecordConn::Read(std::span<std::byte> out) {
  if (out.empty()) co_return size_t{0};
  auto more = co_await NextRecord();
  if (!more) co_return more.error();
  if (!*more) co_return ErrEOF();
  // Capped at the current record, so a read never runs into the next header and may return less
  // than `out` holds.
  auto n = co_await upstream_->Read(out.first(std::min(out.size(), remaining_)));
  if (!n) co_return n.error();
  remaining_ -= *n;
  co_return *n;
}

network::Task<Error> RecordConn::WaitReadable() {
  // Buffered bytes count as ready only within a record's payload. Otherwise the wait is for the
  // connection, and what arrives may be mere framing, so a following Read can still wait.
  if (remaining_ > 0 && !buffered().Buffered().empty()) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

network::Task<Error> RecordConn::Write(std::span<const std::byte> data) {
  while (!data.empty()) {
    size_t prefix = write_prefix_ ? write_prefix_->size() : 0;
    // The prefix counts towards the record's limit. With an 8-byte prefix, 20000 bytes leave as
    // 16376 in the first record and 3624 in the second.
    size_t n = std::min(data.size(), kMaxWritePayload - prefix);
    PutRecordHeader(write_header_, {kApplicationData, 0x0303, static_cast<uint16_t>(prefix + n)});
    std::array<boost::asio::const_buffer, 3> buffers;
    size_t count = 0;
    buffers[count++] = boost::asio::buffer(write_header_);
    if (write_prefix_) buffers[count++] = boost::asio::buffer(*write_prefix_);
    if (n > 0) buffers[count++] = boost::asio::buffer(data.data(), n);
    // The buffers refer to `write_header_` and `write_prefix_`, so this write must finish before
    // either changes, and two writes must not overlap.
    if (Error e = co_await upstream_->WriteBuffers(std::span(buffers).first(count))) co_return e;
    // Dropped only once it has been sent. An empty write never enters the loop, so the prefix
    // waits for the first real data.
    write_prefix_.reset();
    data = data.subspan(n);
  }
  co_return Error{};
}

// Buffers aren't merged: each non-empty one starts a record of its own, so 10 and 20 bytes leave
// as two records.
network::Task<Error> RecordConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  for (const auto& b : data)
    if (Error e = co_await Write({static_cast<const std::byte*>(b.data()), b.size()})) co_return e;
  co_return Error{};
}

}  // namespace quorlane::shadowtls
