/*
 * Carries a byte stream in WebSocket frames over an upstream connection. Read parses headers from
 * a read-ahead buffer, takes payload from there or straight from upstream, and handles control
 * frames between data frames. Data writes, pong and close replies and the final close frame all
 * pass through WriteFrame, whose writing_ flag lets one frame out at a time. That flag and its
 * waiters are plain fields without a lock, so the coroutines using them must share one executor.
 */
#include "core/transport/v2ray/websocket/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/common/network/as_tuple.h"
#include "core/common/network/task_group.h"

namespace quorlane::v2ray::websocket {
namespace {

constexpr size_t kReadAhead = 16384;
constexpr auto kCloseLimit = std::chrono::seconds(15);

const Error& ErrNormalClose() {
  static const Error err = Error::New("ws closed: 1000");
  return err;
}

// Codes outside these ranges may not appear in a close frame. For example 1005 stands for "no code
// received", so a peer that actually sends it is answered with 1002.
bool ValidCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

// The timer never expires by itself; its cancellation is the wake-up, so the wait's result is
// ignored. Waking promises nothing about the condition, and callers must test it again in a loop.
network::Task<void> Waiters::Wait(const network::Executor& executor) {
  if (!timer) timer = std::make_unique<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
  boost::asio::steady_timer* t = timer.get();
  (void)co_await t->async_wait(network::kTuple);
}

void Waiters::WakeAll() {
  if (timer) timer->cancel();
  // Waits already cancelled complete without the timer, and the next Wait makes a new one, so late
  // arrivals do not join the batch just woken.
  timer.reset();
}

Error WrapWsError(const Error& err) {
  if (err && err.Is(ErrNormalClose())) return ErrEOF();
  return err;
}

WebsocketConn::WebsocketConn(network::ConnPtr upstream, bool server, std::optional<network::Socksaddr> remote,
                             std::span<const std::byte> held)
    : WrapperConn(std::move(upstream)), server_(server), remote_(remote) {
  // Framing: copies never look through it.
  layer_.reads_through = false;
  layer_.writes_through = false;
  // Sized for the larger of the two, so 20000 held bytes get a 20000-byte buffer rather than
  // overrunning 16384.
  rbuf_.resize(std::max(kReadAhead, held.size()));
  // An empty span's data may be null, which memcpy must not be given.
  if (!held.empty()) std::memcpy(rbuf_.data(), held.data(), held.size());
  rend_ = held.size();
}

// Moves the unread bytes to the front, then appends one upstream read. Read calls it just for an
// incomplete header or control payload, so few bytes remain and the subspan has room. Spans into
// rbuf_ do not survive the call.
network::Task<Error> WebsocketConn::Fill() {
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  auto n = co_await upstream_->Read(std::span(rbuf_).subspan(rend_));
  if (!n) {
    // Bytes still held here are part of an unfinished frame, so the end of the upstream is a
    // truncation and not a clean end.
    if (n.error().Is(ErrEOF()) && rend_ > 0) co_return Error::New("unexpected EOF");
    co_return n.error();
  }
  rend_ += *n;
  co_return Error{};
}

network::Task<Result<size_t>> WebsocketConn::Read(std::span<std::byte> out) {
  if (ended_) co_return ended_;
  if (out.empty()) co_return size_t{0};
  for (;;) {
    if (remaining_ > 0) {
      // Limiting the read to the current frame keeps a direct upstream read from swallowing the
      // next header into the caller's buffer. With 100 bytes of space and 30 remaining, it asks
      // for 30.
      size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining_));
      size_t n;
      if (rpos_ < rend_) {
        n = std::min(want, rend_ - rpos_);
        std::memcpy(out.data(), rbuf_.data() + rpos_, n);
        rpos_ += n;
      } else {
        auto r = co_await upstream_->Read(out.first(want));
        if (!r) co_return r.error().Is(ErrEOF()) ? Error::New("unexpected EOF") : r.error();
        n = *r;
      }
      // The mask repeats every 4 bytes from the start of the frame, so a frame read in pieces
      // needs its running offset: after a first piece of 6 bytes, the next starts at mask byte 2.
      if (masked_) Mask(out.first(n), mask_, offset_);
      offset_ += n;
      remaining_ -= n;
      // Text payload is read into the caller's buffer merely to get past it; the next pass
      // overwrites it.
      if (skipping_) continue;
      co_return n;
    }
    FrameHeader h;
    size_t used;
    // ParseHeader returns 0 while the header is incomplete, so each Fill is followed by a parse
    // from the start.
    while ((used = ParseHeader(std::span<const std::byte>(rbuf_).subspan(rpos_, rend_ - rpos_), h)) == 0) {
      if (Error err = co_await Fill()) co_return err;
    }
    rpos_ += used;
    if (h.IsControl()) {
      if (h.length > kMaxControlPayload) co_return Error::New("frame too large");
      // A control payload is gathered whole in the buffer before it is handled, which the length
      // limit above makes possible.
      while (rend_ - rpos_ < h.length) {
        if (Error err = co_await Fill()) co_return err;
      }
      std::span<std::byte> payload(rbuf_.data() + rpos_, static_cast<size_t>(h.length));
      rpos_ += payload.size();
      if (h.masked) Mask(payload, h.mask, 0);
      if (Error err = co_await HandleControl(h.opcode, payload)) co_return WrapWsError(err);
      continue;
    }
    // A continuation frame keeps the kind of the message it belongs to, so later fragments of a
    // text message are skipped too. Control frames between fragments never reach this line and
    // leave the kind alone.
    if (h.opcode != kContinuation) message_binary_ = (h.opcode & kBinary) != 0;
    skipping_ = !message_binary_;
    remaining_ = h.length;
    offset_ = 0;
    masked_ = h.masked;
    std::memcpy(mask_, h.mask, 4);
  }
}

network::Task<Error> WebsocketConn::HandleControl(uint8_t opcode, std::span<std::byte> payload) {
  // The reply's payload is copied: the read-ahead may move while it waits.
  std::byte copy[kMaxControlPayload];
  std::memcpy(copy, payload.data(), payload.size());
  std::span<const std::byte> data(copy, payload.size());
  if (opcode == kPing) {
    boost::asio::const_buffer b(data.data(), data.size());
    co_return co_await WriteFrame(kPong, std::span(&b, 1));
  }
  if (opcode != kClose) co_return Error{};  // pongs and unknown control frames
  uint16_t code = 1005;
  std::string reason;
  // A close payload is empty or starts with a two-byte code, so a single byte is malformed.
  bool valid = data.size() != 1;
  if (data.size() >= 2) {
    // The code is big-endian: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
    code = static_cast<uint16_t>((std::to_integer<unsigned>(data[0]) << 8) | std::to_integer<unsigned>(data[1]));
    reason.assign(reinterpret_cast<const char*>(data.data()) + 2, data.size() - 2);
    valid = ValidCloseCode(code);
  }
  // A valid close is answered with its own code and no reason, an empty one with an empty payload.
  std::byte reply[2] = {data.size() >= 2 ? data[0] : std::byte{}, data.size() >= 2 ? data[1] : std::byte{}};
  size_t reply_len = data.size() >= 2 ? 2 : 0;
  if (!valid) {
    reply[0] = std::byte{0x03};
    reply[1] = std::byte{0xEA};  // 1002, protocol error
    reply_len = 2;
  }
  boost::asio::const_buffer b(reply, reply_len);
  (void)co_await WriteFrame(kClose, std::span(&b, 1));
  if (!valid) ended_ = Error::New("ws closed: 1002 invalid close frame");
  else if (code == 1000 || code == 1005) ended_ = ErrNormalClose();
  else ended_ = Error::New("ws closed: " + std::to_string(code) + " " + reason);
  co_return ended_;
}

network::Task<Error> WebsocketConn::WriteFrame(uint8_t opcode, std::span<const boost::asio::const_buffer> data) {
  const network::Executor executor = GetExecutor();
  while (writing_) co_await write_waiters_.Wait(executor);
  // No suspension lies between the last test of writing_ and this line, so of several woken
  // writers the first takes the turn and the others wait again.
  writing_ = true;
  size_t total = 0;
  for (const auto& b : data) total += b.size();
  Error err;
  if (server_) {
    std::byte header[kMaxHeader];
    size_t hlen = PutHeader(header, opcode, total, nullptr);
    boost::asio::const_buffer parts[8];
    size_t count = 0;
    parts[count++] = boost::asio::const_buffer(header, hlen);
    // The array has 8 slots and the header takes one, so up to 7 payload buffers go out without an
    // allocation; 8 or more use the vector.
    if (data.size() <= 7) {
      for (const auto& b : data) parts[count++] = b;
      err = co_await upstream_->WriteBuffers(std::span(parts, count));
    } else {
      std::vector<boost::asio::const_buffer> all{parts[0]};
      all.insert(all.end(), data.begin(), data.end());
      err = co_await upstream_->WriteBuffers(all);
    }
  } else {
    uint8_t mask[4];
    RAND_bytes(mask, 4);
    size_t hlen = HeaderSize(total, true);
    // The caller's bytes are const and cannot be masked in place, so header and payload are
    // assembled here. The buffer grows but never shrinks, and writing_ keeps a second frame from
    // overwriting it during the write.
    if (scratch_.size() < hlen + total) scratch_.resize(hlen + total);
    PutHeader(scratch_, opcode, total, mask);
    // The payload is masked as it is copied behind the header.
    size_t at = hlen;
    for (const auto& b : data) {
      // `at - hlen` is the offset within the payload, so the mask runs on across buffers: after a
      // first buffer of 3 bytes, the second starts at mask byte 3.
      MaskInto(std::span(scratch_).subspan(at, b.size()), {static_cast<const std::byte*>(b.data()), b.size()}, mask,
               at - hlen);
      at += b.size();
    }
    err = co_await upstream_->Write(std::span<const std::byte>(scratch_).first(hlen + total));
  }
  // Reached on failure as well, since errors are held in `err` until the turn is released;
  // returning early would leave waiting writers parked for good.
  writing_ = false;
  write_waiters_.WakeAll();
  co_return WrapWsError(err);
}

network::Task<Error> WebsocketConn::Write(std::span<const std::byte> data) {
  if (data.empty()) co_return Error{};
  boost::asio::const_buffer b(data.data(), data.size());
  co_return co_await WriteFrame(kBinary, std::span(&b, 1));
}

network::Task<Error> WebsocketConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  size_t total = 0;
  for (const auto& b : data) total += b.size();
  // Empty writes send nothing, as in Write, instead of an empty frame.
  if (total == 0) co_return Error{};
  co_return co_await WriteFrame(kBinary, data);
}

network::Task<Error> WebsocketConn::WaitReadable() {
  // Bytes already read ahead are invisible to the upstream, so waiting there could stall while a
  // frame sits in the buffer.
  if (rpos_ < rend_ || ended_) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

Error WebsocketConn::Close() {
  // The atomic exchange lets one call through; repeated closes return at once without a second
  // close frame.
  if (closed_.exchange(true)) return {};
  if (network::WillReset(*upstream_)) return upstream_->Close();
  // Close cannot wait, so a separate task sends the frame, and its shared pointer keeps the
  // connection alive until the upstream is closed. Success here does not mean that the frame has
  // gone out.
  network::SpawnConnectionTask(GetExecutor(), CloseTask(std::static_pointer_cast<WebsocketConn>(shared_from_this())));
  return {};
}

network::Task<void> WebsocketConn::CloseTask(std::shared_ptr<WebsocketConn> self) {
  // A frame still being written is not cut by the close frame; the
  // upstream's close ends it instead.
  if (!self->writing_) {
    (void)self->upstream_->SetWriteDeadline(std::chrono::steady_clock::now() + kCloseLimit);
    // 0x03E8 is 1000, a normal closure. The write deadline set before it stops an unresponsive
    // peer from delaying the upstream's close indefinitely.
    const std::byte status[2] = {std::byte{0x03}, std::byte{0xE8}};
    boost::asio::const_buffer b(status, 2);
    (void)co_await self->WriteFrame(kClose, std::span(&b, 1));
  }
  (void)self->upstream_->Close();
}

}  // namespace quorlane::v2ray::websocket
