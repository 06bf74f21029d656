// What ShadowTLS reads of TLS: record headers and whole records, the end
// of a TLS 1.2 handshake as seen in the record types, the truncated
// HMAC-SHA1 that proves a client knows the password, and the stream of
// application-data records that carries the proxied bytes once the
// handshake has been borrowed.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/network/buffered_conn.h"

namespace quorlane::shadowtls {

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;
inline constexpr size_t kRecordHeaderLength = 5;
// The largest record payload a peer may send (ciphertext of 2^14 bytes
// with its expansion), and the most we put in one.
inline constexpr size_t kMaxRecordPayload = 16384 + 2048;
inline constexpr size_t kMaxWritePayload = 16384;
// A read-ahead that holds a whole record.
inline constexpr size_t kRecordBufferSize = 32 * 1024;

struct RecordHeader {
  uint8_t type = 0;
  uint16_t version = 0;
  uint16_t length = 0;
};
// The header at the front of `data`; 0 when `data` is shorter.
size_t ParseRecordHeader(std::span<const std::byte> data, RecordHeader& out);
void PutRecordHeader(std::span<std::byte, kRecordHeaderLength> out, const RecordHeader& header);

// Reads one whole record, header included, into `out`. A record longer
// than any TLS peer sends is refused.
network::Task<Result<RecordHeader>> ReadRecord(network::BufferedConn& conn, std::vector<std::byte>& out);

// Follows one direction of a TLS 1.2 handshake: it has ended once a
// handshake record (the encrypted Finished) follows ChangeCipherSpec.
struct HandshakeEnd {
  bool cipher_changed = false;
  bool done = false;
  void See(uint8_t type) {
    if (done) return;
    if (type == kChangeCipherSpec)
      cipher_changed = true;
    else if (cipher_changed && type == kHandshake)
      done = true;
  }
};

// HMAC-SHA1 keyed with the password, read as its first eight bytes at
// any point of the running input.
using Mark = std::array<std::byte, 8>;
class MarkHmac {
 public:
  explicit MarkHmac(std::string_view password);
  ~MarkHmac();
  MarkHmac(const MarkHmac&) = delete;
  MarkHmac& operator=(const MarkHmac&) = delete;
  void Update(std::span<const std::byte> data);
  Mark Peek() const;

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// The mark the server puts before its first data: the client's mark
// signed again, so a client tells the server's data from records the
// handshake server sent after its handshake.
Mark ServerMark(std::string_view password, const Mark& client);

// The proxied stream once the handshake is over: every write leaves as
// application-data records, reads return their payloads. The first write
// carries `write_prefix` before its data; with `read_mark` records are
// dropped until one begins with it (its payload after the mark is data).
class RecordConn final : public network::WrapperConn {
 public:
  // `remaining`: payload bytes of a record already begun in `conn`.
  RecordConn(std::shared_ptr<network::BufferedConn> conn, size_t remaining, std::optional<Mark> write_prefix,
             std::optional<Mark> read_mark);
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  network::Task<Error> WaitReadable() override;
  bool CanCloseWrite() const override { return false; }

 private:
  // Reads up to the next payload byte; false at an alert (the peer ends).
  network::Task<Result<bool>> NextRecord();
  network::BufferedConn& buffered() { return static_cast<network::BufferedConn&>(*upstream_); }

  size_t remaining_;
  std::optional<Mark> write_prefix_;
  std::optional<Mark> read_mark_;
  std::array<std::byte, kRecordHeaderLength> read_header_{};
  std::array<std::byte, kRecordHeaderLength> write_header_{};
};

}  // namespace quorlane::shadowtls
