/*
 * Moves bytes between the socket side and the handshake code through buffers that track a read
 * offset instead of erasing from the front. Input is framed and opened where it lies, and opened
 * application data stays there until it is read. Handshake bodies are collected until a whole
 * message can be copied out. Outgoing records are built at the end of one buffer, or of a second
 * one while the first must not move.
 */
#include "core/common/tls/record_buffers.h"

#include <cstring>

namespace quorlane::tlsengine {

MutableByteSpan RecordInput::Room(size_t min, size_t max_record) {
  const bool app_pending = HasApplicationData();
  // Pending plaintext lies in a record already taken, thus before start_, and has to survive the
  // slide.
  const size_t keep = app_pending ? app_start_ : start_;
  // Bytes are moved only when the tail is too short, or when nothing unread is left and the move
  // costs nothing.
  if (keep > 0 && (buf_.size() - end_ < min || keep == end_)) {
    // Slide what is still unread to the front.
    std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
    end_ -= keep;
    start_ -= keep;
    if (app_pending) {
      app_start_ -= keep;
      app_end_ -= keep;
    } else {
      // These offsets may be smaller than `keep`, so subtracting could wrap; with nothing pending
      // they are simply reset.
      app_start_ = app_end_ = 0;
    }
  }
  // Resizing may move the buffer, so spans handed out earlier do not outlive this call.
  if (buf_.size() - end_ < min) buf_.resize(std::max(end_ + min, max_record));
  return {buf_.data() + end_, buf_.size() - end_};
}

size_t RecordInput::ReadApplicationData(MutableByteSpan out) {
  const size_t n = std::min(out.size(), app_end_ - app_start_);
  if (n) std::memcpy(out.data(), buf_.data() + app_start_, n);
  app_start_ += n;
  return n;
}

bool HandshakeInput::Append(ByteSpan body, size_t max_message) {
  // The 4 is the message header. The bound covers all unread bytes, which may belong to more than
  // one message.
  if (buf_.size() - start_ + body.size() > max_message + 4) return false;
  buf_.insert(buf_.end(), body.begin(), body.end());
  return true;
}

HandshakeInput::Next HandshakeInput::Take(size_t max_message, Bytes& message) {
  const size_t avail = buf_.size() - start_;
  if (avail < 4) return Next::kNeedMore;
  const uint8_t* p = buf_.data() + start_;
  const size_t len = (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  // Decided from the header alone, before the body has arrived.
  if (len > max_message) return Next::kTooLong;
  if (avail < 4 + len) return Next::kNeedMore;
  // A copy: handling it may change keys, and the buffer is compacted.
  message.assign(p, p + 4 + len);
  start_ += 4 + len;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return Next::kMessage;
}

void RecordOutput::Consume(size_t n) {
  start_ += std::min(n, out_.size() - start_);
  if (start_ == out_.size()) {
    out_.clear();  // keeps the capacity
    start_ = 0;
  }
}

void RecordOutput::Release() {
  hold_ = false;
  if (held_.size() == 0) return;
  const size_t at = out_.size();
  out_.resize(at + held_.size());
  // Held records go behind those already queued, which keeps wire order equal to sealing order and
  // so to the sequence numbers.
  std::memcpy(out_.data() + at, held_.data(), held_.size());
  held_.clear();
}

void RecordOutput::AppendPlain(ContentType type, ByteSpan body, uint8_t minor) {
  GrowBuffer& out = Target();
  size_t at = 0;
  // Runs at least once, so an empty body still makes a record; 40000 bytes make records of 16384,
  // 16384 and 7232.
  do {
    const size_t n = std::min(kMaxPlaintext, body.size() - at);
    const size_t start = out.size();
    out.resize(start + kRecordHeaderSize + n);
    uint8_t* p = out.data() + start;
    p[0] = static_cast<uint8_t>(type);
    p[1] = 3;
    p[2] = minor;
    p[3] = static_cast<uint8_t>(n >> 8);
    p[4] = static_cast<uint8_t>(n);
    if (n) std::memcpy(p + kRecordHeaderSize, body.data() + at, n);
    at += n;
  } while (at < body.size());
}

Error RecordOutput::AppendProtected(RecordCipher& cipher, ContentType type, ByteSpan body) {
  GrowBuffer& out = Target();
  size_t at = 0;
  do {
    const size_t n = std::min(kMaxPlaintext, body.size() - at);
    const size_t start = out.size();
    out.resize(start + cipher.prefix() + n + cipher.suffix(0));
    // The plaintext is put where Seal expects it, so encryption happens in place.
    if (n) std::memcpy(out.data() + start + cipher.prefix(), body.data() + at, n);
    const size_t sealed = cipher.Seal(type, MutableByteSpan(out.data() + start, out.size() - start), n);
    if (sealed == 0) {
      // Drops only the unfinished record; earlier ones cut from the same body stay queued.
      out.resize(start);
      return Error::New("tls: record sealing failed");
    }
    out.resize(start + sealed);
    at += n;
  } while (at < body.size());
  return {};
}

void RecordOutput::AppendAlert(RecordCipher& cipher, uint8_t level, Alert alert) {
  const uint8_t body[2] = {level, static_cast<uint8_t>(alert)};
  if (cipher.active()) {
    (void)AppendProtected(cipher, ContentType::kAlert, ByteSpan(body, 2));
  } else {
    AppendPlain(ContentType::kAlert, ByteSpan(body, 2));
  }
}

AlertMeaning ReadAlert(ByteSpan body, Error& fatal) {
  if (body.size() != 2) return AlertMeaning::kMalformed;
  const Alert alert = static_cast<Alert>(body[1]);
  if (alert == Alert::kCloseNotify) return AlertMeaning::kCloseNotify;
  // user_canceled is ignored only at warning level. Apart from close_notify, which counts at
  // either level, any other alert is fatal whatever level it states.
  if (alert == Alert::kUserCanceled && body[0] == kAlertLevelWarning) return AlertMeaning::kIgnored;
  fatal = Error::New("tls: remote error: " + AlertName(alert));
  return AlertMeaning::kFatal;
}

}  // namespace quorlane::tlsengine
