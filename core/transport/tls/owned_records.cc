/*
 * Seals and opens TLS 1.3 records with traffic secrets taken over in mid-connection. Received
 * bytes reach Open through the held buffer in_, or OpenFrom straight from the caller, and
 * plaintext too large for the caller's space waits in pending_. Records that are not application
 * data go to TakeControl, which may move the read key on or ask the sending side for a key update
 * through update_owed_. Sending goes through Seal into a vector or through the sealer transform
 * inside a copy's slot, and both put an owed update in front of their next data record.
 */
#include "core/transport/tls/owned_records.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/common/tls/key_schedule.h"

namespace quorlane::tls {

namespace te = tlsengine;

namespace {

// A TLS 1.3 record adds its header, the inner content type and the tag.
constexpr size_t kOwnedOverhead = te::kRecordHeaderSize + 1 + te::kAeadTagSize;
// A KeyUpdate record: header, the five-byte message, type and tag.
constexpr size_t kOwnedUpdateRecord = kOwnedOverhead + 5;
// Room a copy's slot keeps free behind its records, so an owed key update
// fits in front of them.
constexpr size_t kOwnedSlotReserve = 32;
constexpr uint8_t kOwnedKeyUpdate = 24;
constexpr uint8_t kOwnedNewSessionTicket = 4;
constexpr size_t kOwnedMaxMessage = 65535;

uint8_t* OwnedU8(std::byte* p) { return reinterpret_cast<uint8_t*>(p); }

// The sequence number feeds the nonce of each record, so key and sequence are set together: a key
// taken over continues its count, a fresh one starts at 0. The local copy of the key is wiped
// afterwards.
void OwnedSetKey(te::RecordCipher& cipher, te::HashId hash, te::Aead aead, const te::Secret& secret,
                 uint64_t sequence) {
  te::TrafficKey key = te::DeriveTrafficKey(hash, aead, secret);
  cipher.SetKey(te::RecordCipher::Version::kTls13, aead, key);
  cipher.SetSequence(sequence);
  OPENSSL_cleanse(&key, sizeof(key));
}

Error OwnedReadError(const std::string& what) { return Error::New("tls: read: " + what); }

}  // namespace

OwnedRecords::OwnedRecords(const te::Suite& suite, const Keys& read, const Keys& write, network::Buffer unread,
                           std::vector<std::byte> opened)
    : hash_(suite.hash),
      aead_(suite.aead),
      read_secret_(read.secret),
      in_(std::move(unread)),
      opened_(std::move(opened)),
      write_secret_(write.secret) {
  OwnedSetKey(read_, hash_, aead_, read_secret_, read.sequence);
  OwnedSetKey(write_, hash_, aead_, write_secret_, write.sequence);
  // A view into opened_, not a copy, so opened_ must stay unchanged until TakePending has drained
  // it.
  pending_ = opened_;
}

OwnedRecords::~OwnedRecords() {
  te::Wipe(read_secret_);
  te::Wipe(write_secret_);
}

std::span<std::byte> OwnedRecords::InputSpace() {
  if (!in_) in_ = network::Buffer::Get(network::kLargeBufferSize);
  // Opened bytes may still lie in the buffer; they stay where they are.
  if (pending_.empty() && in_.Start() > 0) {
    // Moves the unread bytes to the start of the buffer so that all free room lies behind them.
    // The two ranges can overlap, hence memmove.
    const size_t len = in_.Len();
    std::memmove(in_.Data() - in_.Start(), in_.Data(), len);
    in_.Reset();
    in_.Extend(len);
  }
  return in_.FreeSpace();
}

size_t OwnedRecords::TakePending(std::span<std::byte> out) {
  const size_t n = std::min(out.size(), pending_.size());
  if (n > 0) std::memcpy(out.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  // Nothing points into opened_ any more; swapping with an empty vector gives its memory back,
  // which clear() would not.
  if (pending_.empty() && !opened_.empty()) std::vector<std::byte>().swap(opened_);
  return n;
}

bool OwnedRecords::OpenRecord(te::MutableByteSpan record, uint8_t* dst, te::Opened& opened) {
  opened = read_.OpenInto(record, dst);
  // failed_ is never reset: it stops the loop in Open for good, and Open returns it once no bytes
  // are left to hand out.
  if (!opened.ok) failed_ = OwnedReadError(te::AlertName(opened.alert));
  return opened.ok;
}

Error OwnedRecords::TakeControl(const te::Opened& opened) {
  if (opened.type == te::ContentType::kAlert) {
    if (opened.plaintext.size() != 2) return OwnedReadError(te::AlertName(te::Alert::kDecodeError));
    const auto alert = static_cast<te::Alert>(opened.plaintext[1]);
    if (alert == te::Alert::kCloseNotify) {
      closed_ = true;
      return {};
    }
    // Only a notice that carries no end by itself, so reading goes on. Alerts other than this one
    // and close_notify fail the connection, whatever their level byte says.
    if (alert == te::Alert::kUserCanceled) return {};
    return OwnedReadError("remote error: " + te::AlertName(alert));
  }
  // Handshake messages after the handshake: tickets (kept by no one here)
  // and key updates.
  if (!handshake_.Append(opened.plaintext, kOwnedMaxMessage)) return OwnedReadError("handshake message too long");
  // One record can hold several messages and one message can span records, so complete ones are
  // taken until handshake_ needs more; the rest stays there for the next record.
  for (;;) {
    const auto next = handshake_.Take(kOwnedMaxMessage, message_);
    if (next == te::HandshakeInput::Next::kNeedMore) return {};
    if (next == te::HandshakeInput::Next::kTooLong) return OwnedReadError("handshake message too long");
    const uint8_t type = message_[0];
    if (type == kOwnedNewSessionTicket) continue;
    if (type != kOwnedKeyUpdate) return OwnedReadError("unexpected handshake message " + std::to_string(type));
    // The new key starts with the next record.
    if (message_.size() != 5 || message_[4] > 1 || !handshake_.AtBoundary())
      return OwnedReadError(te::AlertName(te::Alert::kUnexpectedMessage));
    // Reached only when no bytes follow the KeyUpdate in its record, as those would have been
    // protected with the old key. The next secret derives from the current one, and the count
    // restarts at 0.
    read_secret_ = te::NextTrafficSecret(hash_, read_secret_);
    OwnedSetKey(read_, hash_, aead_, read_secret_, 0);
    // Only the sending thread may touch the write key, so the request is left as a flag. Several
    // requests before its next send collapse into one answer.
    if (message_[4] == 1) update_owed_.store(true, std::memory_order_release);
  }
}

Result<size_t> OwnedRecords::Open(std::span<std::byte> out) {
  size_t put = TakePending(out);
  while (put < out.size() && pending_.empty() && !closed_ && !failed_ && in_ && !in_.IsEmpty()) {
    const te::Frame f = te::NextRecord({OwnedU8(in_.Data()), in_.Len()}, te::kMaxCiphertext13);
    if (f.status == te::Frame::kNeedMore) break;
    if (f.status == te::Frame::kError) {
      failed_ = OwnedReadError(te::AlertName(f.alert));
      break;
    }
    te::MutableByteSpan record(OwnedU8(in_.Data()), f.size);
    // A record opens straight into `out` when its plaintext fits; one
    // larger than a whole `out` opens where it lies.
    const size_t room = f.size > kOwnedOverhead - 1 ? f.size - kOwnedOverhead + 1 : 0;
    // The room needed counts the inner type byte, which is decrypted along with the data: 100
    // bytes of data make a 122-byte record and need 101 bytes of `out`.
    const bool direct = room <= out.size() - put;
    // Hands out what is there first; the record stays unopened in in_ for the next call, which may
    // then open it straight into `out`.
    if (!direct && put > 0) break;
    in_.Advance(f.size);
    te::Opened opened;
    if (!OpenRecord(record, direct ? OwnedU8(out.data() + put) : record.data() + te::kRecordHeaderSize, opened))
      break;
    if (opened.type != te::ContentType::kApplicationData) {
      if (Error err = TakeControl(opened)) failed_ = std::move(err);
      continue;
    }
    if (direct) {
      put += opened.plaintext.size();
    } else {
      // The plaintext lies in in_ in front of its new start, as Advance has already passed the
      // record. InputSpace and ReleaseIdleInput leave the buffer alone until pending_ is empty.
      pending_ = {reinterpret_cast<std::byte*>(opened.plaintext.data()), opened.plaintext.size()};
      put += TakePending(out.subspan(put));
    }
  }
  // Bytes already put out go first, then a failure, then the end, so no plaintext is lost to an
  // error behind it.
  if (put > 0) return put;
  if (failed_) return failed_;
  if (Ended()) return ErrEOF();
  return size_t{0};
}

Result<size_t> OwnedRecords::OpenFrom(std::span<std::byte> in, std::span<std::byte> out, size_t& used) {
  used = 0;
  size_t put = 0;
  // Copies the next n bytes of `in` behind the held input and counts them as used; n must fit the
  // space InputSpace returns.
  auto hold = [&](size_t n) {
    auto space = InputSpace();
    std::memcpy(space.data(), in.data(), n);
    Commit(n);
    in = in.subspan(n);
    used += n;
  };
  for (;;) {
    // Each pass starts here, so a failure or close_notify found further down needs only to set its
    // state and loop: this call turns it into the result.
    auto held = Open(out.subspan(put));
    if (!held) {
      if (put > 0) return put;
      return held.error();
    }
    put += *held;
    if (put == out.size() || !pending_.empty() || closed_ || failed_ || in.empty()) return put;
    // A record begun in the held input is completed there first.
    if (const size_t begun = in_ ? in_.Len() : 0; begun > 0) {
      // The header is completed first, since it holds the length. With 3 bytes held, 2 are taken;
      // if the header then gives length 256, the next pass wants 5 + 256 - 5 = 256 more.
      size_t want = te::kRecordHeaderSize - std::min(begun, te::kRecordHeaderSize);
      if (want == 0) {
        const auto* h = in_.Data();
        want = te::kRecordHeaderSize + ((size_t{static_cast<uint8_t>(h[3])} << 8) | static_cast<uint8_t>(h[4])) - begun;
      }
      hold(std::min(want, in.size()));
      continue;
    }
    const te::Frame f = te::NextRecord({OwnedU8(in.data()), in.size()}, te::kMaxCiphertext13);
    if (f.status != te::Frame::kRecord) {
      // Cut off by the end of `in`, or not a record: the held input
      // completes it or reports it.
      hold(std::min(in.size(), f.status == te::Frame::kNeedMore ? in.size() : te::kRecordHeaderSize));
      continue;
    }
    const size_t room = f.size - kOwnedOverhead + 1;
    // Such a record is left in `in`, not counted in `used`, when there are bytes to return.
    // Otherwise it is held, and Open deals with it in place on the next pass. For a size below the
    // overhead `room` has wrapped, which is why the size is tested first.
    if (f.size < kOwnedOverhead || room > out.size() - put) {
      if (put > 0) return put;
      hold(f.size);
      continue;
    }
    te::MutableByteSpan record(OwnedU8(in.data()), f.size);
    in = in.subspan(f.size);
    used += f.size;
    te::Opened opened;
    if (!OpenRecord(record, OwnedU8(out.data() + put), opened)) continue;
    if (opened.type == te::ContentType::kApplicationData) {
      put += opened.plaintext.size();
    } else if (Error err = TakeControl(opened)) {
      failed_ = std::move(err);
    }
  }
}

void OwnedRecords::ReleaseIdleInput() {
  // pending_ may point into in_, so an empty in_ alone is not enough to release it. InputSpace
  // gets a new buffer when needed.
  if (pending_.empty() && in_ && in_.IsEmpty()) in_.Release();
}

void OwnedRecords::NextWriteKey() {
  write_secret_ = te::NextTrafficSecret(hash_, write_secret_);
  OwnedSetKey(write_, hash_, aead_, write_secret_, 0);
}

bool OwnedRecords::UpdateOwed() {
  // The plain load keeps the usual case, nothing owed, free of an atomic write; the exchange then
  // takes the request, so it is answered once.
  return update_owed_.load(std::memory_order_acquire) && update_owed_.exchange(false, std::memory_order_acq_rel);
}

// Needs kOwnedUpdateRecord writable bytes at `at`. The last message byte is 0, so the peer need
// not answer with an update of its own.
size_t OwnedRecords::SealUpdate(uint8_t* at) {
  // update_not_requested
  const uint8_t message[5] = {kOwnedKeyUpdate, 0, 0, 1, 0};
  std::memcpy(at + te::kRecordHeaderSize, message, sizeof(message));
  if (write_.Seal(te::ContentType::kHandshake, {at, kOwnedUpdateRecord}, sizeof(message)) != kOwnedUpdateRecord)
    std::abort();
  // Only after sealing: the KeyUpdate itself still goes out under the old key, and the record
  // behind it is the first under the new one.
  NextWriteKey();
  return kOwnedUpdateRecord;
}

// `data` must not point into `out`, which may reallocate as it grows. 20000 bytes become records
// of 16384 and 3616 bytes, 16406 and 3638 on the wire. Empty `data` adds no data record but still
// sends an owed update.
void OwnedRecords::Seal(std::span<const std::byte> data, std::vector<std::byte>& out) {
  size_t at = out.size();
  if (UpdateOwed()) {
    out.resize(at + kOwnedUpdateRecord);
    at += SealUpdate(OwnedU8(out.data() + at));
  }
  while (!data.empty()) {
    const size_t part = std::min(data.size(), te::kMaxPlaintext);
    out.resize(at + part + kOwnedOverhead);
    std::memcpy(out.data() + at + te::kRecordHeaderSize, data.data(), part);
    const size_t sealed = write_.Seal(te::ContentType::kApplicationData, {OwnedU8(out.data() + at), part + kOwnedOverhead}, part);
    if (sealed == 0) std::abort();  // a sequence run out: 2^64 records
    at += sealed;
    data = data.subspan(part);
  }
  out.resize(at);
}

bool OwnedRecords::SealCloseNotify(std::vector<std::byte>& out) {
  if (close_sent_) return false;
  close_sent_ = true;
  const size_t at = out.size();
  out.resize(at + 2 + kOwnedOverhead);
  uint8_t* p = OwnedU8(out.data() + at);
  p[te::kRecordHeaderSize] = te::kAlertLevelWarning;
  p[te::kRecordHeaderSize + 1] = static_cast<uint8_t>(te::Alert::kCloseNotify);
  if (write_.Seal(te::ContentType::kAlert, {p, 2 + kOwnedOverhead}, 2) == 0) std::abort();
  return true;
}

// Spreads the slot evenly over the fewest records that can fill it, instead of leaving a short one
// at the end. A 65536-byte slot has 65504 usable bytes, which takes 4 records of 65504 / 4 - 22 =
// 16354 bytes each. The slot must be larger than the reserve and one overhead together, or the
// subtractions wrap.
size_t OwnedRecords::RecordPayload(size_t slot) {
  const size_t usable = slot - kOwnedSlotReserve;
  const size_t stride = te::kMaxPlaintext + kOwnedOverhead;
  const size_t records = (usable + stride - 1) / stride;
  return std::min(te::kMaxPlaintext, usable / records - kOwnedOverhead);
}

Result<network::StreamTransform::Output> OwnedRecords::OpenerTransform::Produce(std::span<std::byte> out) {
  auto n = r_.Open(out);
  if (!n) {
    // The end is no error to the copy: it gets an empty output and learns of the end from Ended().
    if (n.error().Is(ErrEOF())) return Output{};
    return n.error();
  }
  return Output{*n, *n};
}

Result<network::StreamTransform::Output> OwnedRecords::OpenerTransform::ProduceFrom(std::span<std::byte> in,
                                                                                      std::span<std::byte> out,
                                                                                      size_t at, size_t& used) {
  auto n = r_.OpenFrom(in, out.subspan(at), used);
  if (!n) {
    if (n.error().Is(ErrEOF())) return Output{};
    return n.error();
  }
  return Output{*n, *n};
}

size_t OwnedRecords::SealerTransform::InputParts(std::span<std::byte> out, std::span<iovec> parts) {
  const size_t payload = RecordPayload(out.size());
  const size_t stride = payload + kOwnedOverhead;
  const size_t count = std::min(parts.size(), (out.size() - kOwnedSlotReserve) / stride);
  // Each part leaves room for the header in front and for type and tag behind, so the plaintext is
  // sealed where it was read. In a 65536-byte slot the parts start at 5, 16381, 32757 and 49133.
  for (size_t i = 0; i < count; ++i) parts[i] = {out.data() + i * stride + te::kRecordHeaderSize, payload};
  return count;
}

// `out` must have the size InputParts was given, as the layout is computed again from it, and the
// n bytes must fill the parts in order. With n == 0 an owed update stays owed.
network::StreamTransform::Output OwnedRecords::SealerTransform::ProduceInPlace(std::span<std::byte> out,
                                                                               size_t n) {
  const size_t payload = RecordPayload(out.size());
  const size_t stride = payload + kOwnedOverhead;
  uint8_t* at = OwnedU8(out.data());
  if (n > 0 && r_.UpdateOwed()) {
    // The key update goes first: the laid-out plaintext moves behind it.
    const size_t full = (n - 1) / payload;
    // Runs from the slot's start to the last plaintext byte. With payload 16354 and n = 20000, one
    // full record precedes 3646 bytes: 16376 + 5 + 3646 = 20027. The move by 27 bytes stays within
    // the reserve of 32.
    const size_t extent = full * stride + te::kRecordHeaderSize + (n - full * payload);
    std::memmove(at + kOwnedUpdateRecord, at, extent);
    at += r_.SealUpdate(at);
  }
  for (size_t left = n; left > 0;) {
    const size_t part = std::min(left, payload);
    const size_t sealed = r_.write_.Seal(te::ContentType::kApplicationData, {at, stride}, part);
    if (sealed == 0) std::abort();  // a sequence run out: 2^64 records
    // Every record but the last is full and seals to exactly one stride, so `at` lands on the next
    // laid-out record.
    at += sealed;
    left -= part;
  }
  return {static_cast<size_t>(at - OwnedU8(out.data())), n};
}

}  // namespace quorlane::tls
