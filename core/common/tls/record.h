// The record layer: framing of buffered input into records, with the
// record-size limits, and AEAD protection of records in place.
//
// A `RecordCipher` keeps one EVP cipher context for its whole life; a new
// key (a new epoch, a KeyUpdate) re-keys that context, and each record only
// sets its nonce. Sealing and opening work on the caller's buffer, so a
// record costs no allocation and no copy.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "core/common/tls/alert.h"
#include "core/common/tls/key_schedule.h"
#include "core/common/tls/suite.h"
#include "core/common/tls/wire.h"

namespace quorlane::tlsengine {

enum class ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 1 << 14;
// TLS 1.3 allows 256 bytes of expansion, TLS 1.2 2048.
inline constexpr size_t kMaxCiphertext13 = kMaxPlaintext + 256;
inline constexpr size_t kMaxCiphertext12 = kMaxPlaintext + 2048;

// One record found at the front of the buffered input.
struct Frame {
  enum Status : uint8_t { kNeedMore, kRecord, kError } status = kNeedMore;
  ContentType type = ContentType::kHandshake;
  size_t size = 0;  // header and body
  Alert alert = Alert::kCloseNotify;
};

// Looks at the start of `buffered`: a whole record, more bytes needed, or
// a record no peer may send (an unknown type, a version outside 3.x, a
// body over the limit of `max_body`, an empty handshake or alert record
// in the clear).
Frame NextRecord(ByteSpan buffered, size_t max_body);

// The result of opening a record: its inner type and the plaintext, which
// lies inside the record's own bytes.
struct Opened {
  bool ok = false;
  Alert alert = Alert::kCloseNotify;
  ContentType type = ContentType::kApplicationData;
  MutableByteSpan plaintext;
};

class RecordCipher {
 public:
  enum class Version : uint8_t { kTls12, kTls13 };

  RecordCipher() = default;
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Installs a key and starts its sequence at zero. For TLS 1.2 the key's
  // IV holds the 4-byte salt of AES-GCM or the 12-byte IV of ChaCha20.
  void SetKey(Version version, Aead aead, const TrafficKey& key);
  bool active() const { return active_; }
  uint64_t sequence() const { return seq_; }
  // Goes on from a sequence number reached elsewhere (a key another
  // record layer used first).
  void SetSequence(uint64_t seq) { seq_ = seq; }
  // Whether the sequence may go on; a connection re-keys (TLS 1.3) or
  // closes before it runs out.
  bool exhausted() const { return seq_ == UINT64_MAX; }

  // Bytes before the plaintext (the header, and TLS 1.2 GCM's explicit
  // nonce) and after it at most (content type, padding and tag).
  size_t prefix() const;
  size_t suffix(size_t padding) const;

  // Seals the `n` plaintext bytes at record[prefix()] into a record of
  // `type` (TLS 1.3: the outer type is application data and `padding`
  // zero bytes follow the inner type). `record` must hold prefix() + n +
  // suffix(padding) bytes. Returns the record's size, or 0 when the
  // plaintext is over the limit or the sequence has run out.
  size_t Seal(ContentType type, MutableByteSpan record, size_t n, size_t padding = 0);
  // Opens one whole record (header included) in place.
  Opened Open(MutableByteSpan record);
  // Opens one whole record into `out`, which holds the record's size less
  // prefix() and the tag, and may be the record's own plaintext place.
  Opened OpenInto(MutableByteSpan record, uint8_t* out);

 private:
  void Nonce(uint8_t* out) const;

  EVP_CIPHER_CTX* ctx_ = nullptr;
  Aead aead_ = Aead::kAes128Gcm;
  Version version_ = Version::kTls13;
  bool active_ = false;
  std::array<uint8_t, kAeadNonceSize> iv_{};
  uint64_t seq_ = 0;
};

}  // namespace quorlane::tlsengine
