/*
 * Pads and unpads a proxied stream inside the outer TLS, then moves each direction from that TLS
 * to the socket when its direct command passes. Write takes the command from the filter, which
 * sees both directions, and switches after sending it. Read learns the peer's command from the
 * unpadder and switches once the bytes already read are used up. The two switches are independent,
 * and PublishDirect exposes the socket only when both are done.
 */
#include "core/protocol/vless/vision_conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace quorlane::vless {
namespace {

// Relaxed order is enough for these totals, as no other data is read on the strength of them.
std::atomic<uint64_t> vision_read_switches{0};
std::atomic<uint64_t> vision_write_switches{0};

uint32_t VisionRandom() {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r;
}

}  // namespace

VisionSwitches VisionSwitchCount() {
  return {vision_read_switches.load(std::memory_order_relaxed), vision_write_switches.load(std::memory_order_relaxed)};
}

// Walks down from `conn` to the first record layer; the layers above it must pass bytes through
// unchanged in both directions.
Result<network::RecordLayer*> VisionTLSOf(const network::Conn& conn) {
  for (const network::Conn* c = &conn; c; c = c->Layer().below.load(std::memory_order_acquire)) {
    const network::StreamLayer& layer = c->Layer();
    if (network::RecordLayer* records = layer.records) {
      if (records->CanHandOver()) return records;
      break;
    }
    // A layer that changes the bytes (a transport's framing) stands
    // between the stream and the records: leaving them would skip it.
    if (!layer.reads_through.load(std::memory_order_acquire) ||
        !layer.writes_through.load(std::memory_order_acquire)) {
      break;
    }
  }
  return Error::New("connection is not over TLS");
}

// `tls` must not be null. It is kept as a bare pointer that relies on `inner` for its life, while
// the socket gets shared ownership.
VisionConn::VisionConn(network::ConnPtr inner, network::RecordLayer* tls, const Uuid& user, std::vector<std::byte> held)
    : inner_(std::move(inner)),
      tls_(tls),
      raw_(tls->RecordConn()->shared_from_this()),
      user_(user),
      unpadder_(user),
      held_(std::move(held)) {
  layer_.below = inner_.get();
  // The switch to the raw socket happens behind one record: reads must
  // not open the records after it.
  tls_->KeepRecordBoundaries();
}

void VisionConn::SwitchReadsIfDrained() {
  // Switching early would break the order: held bytes and opened records come before anything
  // still on the socket.
  if (!read_direct_pending_ || held_at_ < held_.size() || tls_->PendingOpened() > 0) return;
  read_direct_pending_ = false;
  raw_held_ = tls_->TakeUnread();
  read_raw_.store(true, std::memory_order_release);
  vision_read_switches.fetch_add(1, std::memory_order_relaxed);
  PublishDirect();
}

// Copies may use the socket itself once both directions are raw and
// nothing read ahead waits here.
void VisionConn::PublishDirect() {
  // Called after each switch and once the read-ahead is used up, in whatever order these come; the
  // last call gets past both tests.
  if (!read_raw_.load(std::memory_order_acquire) || !write_raw_.load(std::memory_order_acquire)) return;
  if (raw_held_ && !raw_held_.IsEmpty()) return;
  // Stored before the flags: VisionTLSOf tests the flags and then follows `below`, so seeing them
  // set means seeing the socket.
  layer_.below.store(raw_.get(), std::memory_order_release);
  layer_.reads_through.store(true, std::memory_order_release);
  layer_.writes_through.store(true, std::memory_order_release);
}

network::Task<Result<size_t>> VisionConn::Read(std::span<std::byte> out) {
  for (;;) {
    if (read_raw_.load(std::memory_order_relaxed)) {
      if (raw_held_ && !raw_held_.IsEmpty()) {
        // With 250 bytes held and room for 100, three reads give 100, 100 and 50; the last one
        // frees the buffer.
        size_t n = std::min(out.size(), raw_held_.Len());
        std::memcpy(out.data(), raw_held_.Data(), n);
        raw_held_.Advance(n);
        if (raw_held_.IsEmpty()) {
          raw_held_.Release();
          PublishDirect();
        }
        co_return n;
      }
      co_return co_await raw_->Read(out);
    }
    size_t n = 0;
    if (held_at_ < held_.size()) {
      n = std::min(out.size(), held_.size() - held_at_);
      std::memcpy(out.data(), held_.data() + held_at_, n);
      held_at_ += n;
      if (held_at_ == held_.size()) {
        held_.clear();
        held_.shrink_to_fit();
        held_at_ = 0;
      }
    } else {
      auto got = co_await inner_->Read(out);
      if (!got) co_return got.error();
      n = *got;
    }
    size_t content = n;
    if (!unpadder_.Ended()) {
      // Works in place: the content ends up at the front of `out` and may be empty when only
      // padding came, and then the loop reads again.
      auto opened = unpadder_.Open(out.first(n));
      if (!opened) co_return opened.error();
      content = opened->content;
      if (filter_.Filtering() && content > 0) filter_.Inspect(out.first(content));
      // An end command also stops the unpadding, but reads then stay on the TLS layer.
      if (opened->ended && opened->command == kVisionDirect) read_direct_pending_ = true;
    }
    // Tried on later reads too, as a small `out` can leave opened bytes behind.
    SwitchReadsIfDrained();
    if (content > 0) co_return content;
  }
}

network::Task<Error> VisionConn::Write(std::span<const std::byte> data) {
  if (write_raw_.load(std::memory_order_relaxed)) co_return co_await raw_->Write(data);
  if (!write_framed_) co_return co_await inner_->Write(data);
  if (filter_.Filtering() && !data.empty()) filter_.Inspect(data);
  uint8_t command = filter_.CommandFor(data);
  // Rounds up: one byte over kVisionMaxContent makes two frames, and an empty write still makes
  // one.
  size_t frames = std::max<size_t>(1, (data.size() + kVisionMaxContent - 1) / kVisionMaxContent);
  wbuf_.resize(frames * (user_.size() + kVisionBlock));
  size_t at = 0;
  for (size_t i = 0; i < frames; ++i) {
    auto content = data.subspan(i * kVisionMaxContent, std::min(kVisionMaxContent, data.size() - i * kVisionMaxContent));
    // Only the last frame carries the command, as content after it would no longer be framed.
    uint8_t frame_command = i + 1 == frames ? command : kVisionContinue;
    uint16_t padding = VisionPaddingLength(content.size(), true, VisionRandom());
    at += PutVisionFrame(wbuf_.data() + at, user_sent_ ? nullptr : &user_, frame_command, content, padding);
    user_sent_ = true;
  }
  // The command must leave through TLS, so the switch comes after this write.
  if (Error err = co_await inner_->Write(std::span(wbuf_).first(at))) co_return err;
  if (command == kVisionEnd) write_framed_ = false;
  if (command == kVisionDirect) {
    write_raw_.store(true, std::memory_order_release);
    vision_write_switches.fetch_add(1, std::memory_order_relaxed);
    PublishDirect();
  }
  if (command != kVisionContinue) {
    wbuf_.clear();
    wbuf_.shrink_to_fit();
  }
  co_return Error{};
}

Error VisionConn::Close() {
  if (read_raw_.load(std::memory_order_acquire) || write_raw_.load(std::memory_order_acquire)) {
    Error err = raw_->Close();
    (void)inner_->Close();
    return err;
  }
  return inner_->Close();
}

Error VisionConn::CloseWrite() {
  if (write_raw_.load(std::memory_order_acquire)) return raw_->CloseWrite();
  return inner_->CloseWrite();
}

// Set on both layers, so a deadline given before the switch still holds after it.
Error VisionConn::SetReadDeadline(network::TimePoint at) {
  (void)raw_->SetReadDeadline(at);
  return inner_->SetReadDeadline(at);
}

Error VisionConn::SetWriteDeadline(network::TimePoint at) {
  (void)raw_->SetWriteDeadline(at);
  return inner_->SetWriteDeadline(at);
}

}  // namespace quorlane::vless
