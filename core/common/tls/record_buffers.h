// The byte buffers under the engine's client and server: received bytes
// with the application data opened in place among them, handshake
// messages reassembled across records, and the records waiting to go out.
// Each side keeps its own handshake logic; these hold what both move.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/common/error.h"
#include "core/common/tls/alert.h"
#include "core/common/tls/record.h"
#include "core/common/tls/wire.h"

namespace quorlane::tlsengine {

// Received bytes not yet framed, and the plaintext of the last application
// data record, which is read where it was opened.
class RecordInput {
 public:
  // Room for at least `min` more bytes, and never less than one record of
  // `max_record` bytes. Bytes already read are slid out of the way first.
  MutableByteSpan Room(size_t min, size_t max_record);
  // Takes `n` bytes written into the room.
  void Commit(size_t n) { end_ = std::min(end_ + n, buf_.size()); }
  ByteSpan Buffered() const { return {buf_.data() + start_, end_ - start_}; }
  // The first `n` buffered bytes as one record, to be opened in place.
  MutableByteSpan TakeRecord(size_t n) {
    MutableByteSpan record(buf_.data() + start_, n);
    start_ += n;
    return record;
  }
  // `plaintext` lies inside a record taken from here.
  void SetApplicationData(MutableByteSpan plaintext) {
    app_start_ = static_cast<size_t>(plaintext.data() - buf_.data());
    app_end_ = app_start_ + plaintext.size();
  }
  bool HasApplicationData() const { return app_start_ < app_end_; }
  size_t ApplicationDataLeft() const { return app_end_ - app_start_; }
  // Moves out the bytes received past the last record taken; they stay
  // valid until the next Room.
  ByteSpan TakeBuffered() {
    const ByteSpan rest = Buffered();
    start_ = end_;
    return rest;
  }
  // Copies out as much of the pending application data as `out` holds.
  size_t ReadApplicationData(MutableByteSpan out);

 private:
  // Received bytes [start_, end_); pending plaintext [app_start_, app_end_).
  Bytes buf_;
  size_t start_ = 0, end_ = 0;
  size_t app_start_ = 0, app_end_ = 0;
};

// Handshake messages, which may span records or share one.
class HandshakeInput {
 public:
  // Appends a record's handshake bytes; false when the message being
  // reassembled would grow past `max_message` bytes of body.
  bool Append(ByteSpan body, size_t max_message);
  enum class Next : uint8_t { kNeedMore, kMessage, kTooLong };
  // Moves the next whole message (header included) into `message`.
  Next Take(size_t max_message, Bytes& message);
  // No part of a message is buffered: a record may end here.
  bool AtBoundary() const { return start_ == buf_.size(); }

 private:
  Bytes buf_;
  size_t start_ = 0;
};

// Records for the peer. Sealing goes straight into the buffer, which keeps
// its capacity between writes.
class RecordOutput {
 public:
  ByteSpan Pending() const { return {out_.data() + start_, out_.size() - start_}; }
  void Consume(size_t n);
  // While a write of Pending() is in flight its bytes must stay where they
  // are: what is queued meanwhile waits aside until Release.
  void Hold() { hold_ = true; }
  void Release();

  // Frames `body` in records of at most 2^14 bytes under the legacy
  // version 3.`minor`; an empty body makes one empty record.
  void AppendPlain(ContentType type, ByteSpan body, uint8_t minor = 3);
  Error AppendProtected(RecordCipher& cipher, ContentType type, ByteSpan body);
  // An alert, sealed once `cipher` has a key, in the clear before.
  void AppendAlert(RecordCipher& cipher, uint8_t level, Alert alert);

 private:
  GrowBuffer& Target() { return hold_ ? held_ : out_; }

  GrowBuffer out_;
  size_t start_ = 0;
  bool hold_ = false;
  GrowBuffer held_;
};

// What a received alert record means for the connection; a fatal one sets
// `fatal` to the error the connection ends with.
enum class AlertMeaning : uint8_t { kMalformed, kCloseNotify, kIgnored, kFatal };
AlertMeaning ReadAlert(ByteSpan body, Error& fatal);

}  // namespace quorlane::tlsengine
