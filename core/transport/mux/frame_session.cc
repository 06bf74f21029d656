/*
 * Runs a smux or yamux session over one connection with two coroutines that share their state
 * under `mu`. The reader parses headers, applies them to the streams and delivers payload; the
 * writer waits until a stream is marked dirty or a control frame is queued, builds a batch and
 * writes it with the lock released. MarkDirty, Consumed and Forget change that state without
 * locking, so their callers hold `mu`. Start needs a session already owned by a shared_ptr. An
 * error in either loop closes the connection, which ends the other loop too.
 */
#include "core/transport/mux/frame_session.h"

#include <cstring>

#include "core/common/network/task_group.h"

namespace quorlane::mux {

namespace {

Error ProtocolError(const std::string& text) { return Error::New("multiplex protocol error: " + text); }

// Version 1: what every stream together may hold unread before the
// connection is no longer read, and a send credit that never runs out.
constexpr size_t kUnwindowedBuffer = 4 * 1024 * 1024;
// Sent bytes are still subtracted from it, so BuildBatch needs no separate path for version 1.
constexpr int64_t kUnlimitedCredit = int64_t{1} << 62;

}  // namespace

// The client numbers its streams 1, 3, 5 and the server 2, 4, 6, so the two sides cannot pick the
// same id.
FrameSession::FrameSession(network::ConnPtr conn, Protocol protocol, bool client, KeepAlive keep_alive,
                           uint8_t smux_version)
    : conn_(std::move(conn)),
      protocol_(protocol),
      client_(client),
      keep_alive_(keep_alive),
      smux_version_(smux_version),
      next_id_(client ? 1 : 2) {
  executor = conn_->GetExecutor();
  // Each of the 64 frames adds a header and at most one payload buffer, so 128 entries hold a full
  // batch without growing.
  buffers_.reserve(2 * kBatchFrames);
  flights_.reserve(kBatchFrames);
}

void FrameSession::Start() {
  // The loops hold the session and end when its connection closes.
  auto hold = [](std::shared_ptr<FrameSession>, network::Task<void> loop) -> network::Task<void> {
    co_await std::move(loop);
  };
  auto self = shared_from_this();
  network::SpawnConnectionTask(executor, hold(self, self->ReadLoop()));
  network::SpawnConnectionTask(executor, hold(self, self->WriteLoop()));
  StartKeepAlive(self, keep_alive_);
}

// A smux nop draws no answer from the peer's Handle, while a yamux ping does. The value that comes
// back is not compared with the one sent.
void FrameSession::PingLocked() {
  Header ping;
  if (protocol_ == Protocol::kSmux) {
    ping.kind = Header::kNop;
  } else {
    ping.kind = Header::kPing;
    ping.value = ++ping_value_;
  }
  Queue(ping);
}

size_t FrameSession::PutHeader(std::byte* out, const Header& h) const {
  return protocol_ == Protocol::kSmux ? PutSmux(out, h, smux_version_) : PutYamux(out, h);
}

// Nothing is written here: the stream is marked dirty, and its opening frame and `head` go out in
// a later batch. A head longer than the stream's own buffer is cut.
Result<StreamPtr> FrameSession::Open(std::span<const std::byte> head) {
  std::lock_guard lock(mu);
  if (closed_) return ClosedError();
  if (!CanOpenLocked()) return Error::New("multiplex session is full");
  auto stream = std::make_shared<Stream>(shared_from_this(), next_id_);
  next_id_ += 2;
  auto& st = stream->send;
  // The starting credit equals the limit Handle enforces on received data, so both ends must begin
  // with the same window.
  st.credit = Unwindowed() ? kUnlimitedCredit : kWindow;
  st.open_pending = true;
  head = head.first(std::min(head.size(), st.head.size()));
  // An empty head's data may be null, which memcpy must not be given.
  if (!head.empty()) std::memcpy(st.head.data(), head.data(), head.size());
  st.head_length = head.size();
  streams_.emplace(stream->Id(), stream);
  MarkDirty(*stream);
  return stream;
}

void FrameSession::Close() {
  std::lock_guard lock(mu);
  CloseLocked(ErrClosed());
}

// Once the session is closed further calls do nothing, so the streams keep the first error.
void FrameSession::CloseLocked(Error err) {
  if (closed_) return;
  EndStreams(std::move(err));
  // A version 1 reader may be waiting for unread data to shrink; it must wake to see the session
  // closed.
  reader_waiter_.Wake();
  (void)conn_->Close();
}

// The flag keeps a stream in `dirty_` at most once. Work added later needs no second entry,
// because BuildBatch reads the stream's state when it gets there.
void FrameSession::MarkDirty(Stream& stream) {
  if (stream.send.dirty || closed_) return;
  stream.send.dirty = true;
  dirty_.push_back(std::static_pointer_cast<Stream>(stream.shared_from_this()));
  writer_waiter_.Wake();
}

void FrameSession::Queue(const Header& h) {
  control_.push_back(h);
  writer_waiter_.Wake();
}

// Credit goes back in lumps: an update is due once half a window has been read since the last one,
// so small reads do not each cost a frame. `unacked` restarts at zero with each update, while
// `consumed` keeps the running total that smux sends.
void FrameSession::Consumed(Stream& stream, size_t n) {
  auto& st = stream.send;
  st.received -= std::min(st.received, n);
  if (Unwindowed()) {
    unread_ -= std::min(unread_, n);
    reader_waiter_.Wake();
    return;
  }
  st.unacked += static_cast<uint32_t>(n);
  st.consumed += static_cast<uint32_t>(n);
  if (st.unacked >= kWindow / 2 && !st.update_pending && !stream.RemoteFinished()) {
    st.update_pending = true;
    MarkDirty(stream);
  }
}

// With the id erased, later frames for it find no stream in Handle and are dropped. The dirty list
// still holds the stream until its closing frame is built.
void FrameSession::Forget(Stream& stream) {
  if (closed_) return;
  auto& st = stream.send;
  streams_.erase(stream.Id());
  if (Unwindowed()) {
    // What it held unread is dropped with it.
    unread_ -= std::min(unread_, st.received);
    st.received = 0;
    reader_waiter_.Wake();
  }
  if (!st.fin_sent) {
    // A stream closed before the peer finished is aborted: the peer must
    // not wait for window updates that will never come.
    if (stream.RemoteFinished() || protocol_ == Protocol::kSmux)
      st.fin_pending = true;
    else
      st.reset_pending = true;
  }
  // Nobody will read from the stream again, so offering the peer more window would serve no one.
  st.update_pending = false;
  MarkDirty(stream);
}

Result<StreamPtr> FrameSession::Handle(const Header& h) {
  if (h.kind == Header::kNop) return StreamPtr{};
  if (h.kind == Header::kPing) {
    // Only a ping without the flag is answered; replying to an acknowledgement would bounce frames
    // without end.
    if (!h.ack) {
      Header pong = h;
      pong.ack = true;
      Queue(pong);
    }
    return StreamPtr{};
  }
  if (h.kind == Header::kGoAway) {
    // Only the flag changes; streams already open carry on.
    go_away_ = true;
    return StreamPtr{};
  }
  // smux lengths have 16 bits, but a yamux length can claim up to 4 GiB.
  if (protocol_ == Protocol::kYamux && h.length > kWindow)
    return ProtocolError("frame of " + std::to_string(h.length) + " bytes");
  StreamPtr stream;
  if (auto it = streams_.find(h.stream); it != streams_.end()) stream = it->second;
  if (h.open) {
    if (stream) return ProtocolError("stream " + std::to_string(h.stream) + " opened twice");
    // Only a server accepts streams, and only the odd ids that a client hands out.
    if (client_ || h.stream % 2 == 0 || h.stream == 0)
      return ProtocolError("stream " + std::to_string(h.stream) + " opened by the wrong side");
    // A full session refuses the one stream and stays up. The null result makes ReadLoop skip any
    // data the opening frame carried.
    if (FullLocked()) {
      Header refuse;
      refuse.stream = h.stream;
      refuse.reset = true;
      refuse.kind = protocol_ == Protocol::kSmux ? Header::kData : Header::kWindow;
      Queue(refuse);
      return StreamPtr{};
    }
    stream = std::make_shared<Stream>(shared_from_this(), h.stream);
    stream->send.credit = Unwindowed() ? kUnlimitedCredit : kWindow;
    streams_.emplace(h.stream, stream);
    accepted_.push_back(stream);
    accept_waiter_.Wake();
    // The acknowledgement is a window frame that adds 0, so the peer's credit stays at its
    // starting value.
    if (protocol_ == Protocol::kYamux) {
      Header ack;
      ack.kind = Header::kWindow;
      ack.stream = h.stream;
      ack.ack = true;
      Queue(ack);
    }
  }
  if (!stream) return StreamPtr{};  // a stream closed here: its frames are dropped
  auto& st = stream->send;
  if (h.kind == Header::kWindow) {
    // For smux the credit is the peer's window less the bytes still on their way: window 65536,
    // sent 100000 and consumed 60000 leave 65536 - 40000 = 25536. The unsigned difference stays
    // right when the 32-bit counters wrap.
    bool blocked = st.credit <= 0;
    if (protocol_ == Protocol::kSmux)
      st.credit = int64_t{h.window} - int64_t(uint32_t(st.sent - h.consumed));
    else
      st.credit += h.window;
    // A stream in flight is left alone, since WriteLoop marks it again once its batch is done.
    if (blocked && st.credit > 0 && !st.pending.empty() && !st.in_flight) MarkDirty(*stream);
  }
  if (h.length > 0 && !Unwindowed() && st.received + h.length > kWindow)
    return ProtocolError("stream " + std::to_string(h.stream) + " sent beyond its window");
  if (h.reset) {
    stream->EndReads(network::ErrConnReset());
    stream->EndWrites(network::ErrConnReset());
    st.fin_sent = true;  // nothing more goes out for it
    streams_.erase(h.stream);
    return StreamPtr{};
  }
  return stream;
}

// The lock is taken for a header and again for each piece of payload, but not held across a read.
// A frame may therefore span many reads, and its stream may close between them.
network::Task<void> FrameSession::ReadLoop() {
  auto self = shared_from_this();
  network::Buffer buffer = network::Buffer::Get(network::kLargeBufferSize);
  auto read_more = [&]() -> network::Task<Error> {
    // A read is asked for when the buffer is empty or a header is incomplete, so at most 15 bytes
    // move to the front. Length and pointer are taken before Reset clears them.
    if (buffer.FreeSpace().size() < kMaxHeader * 4) {
      size_t len = buffer.Len();
      const std::byte* data = buffer.Data();
      buffer.Reset();
      std::memmove(buffer.FreeSpace().data(), data, len);
      buffer.Extend(len);
    }
    auto n = co_await conn_->Read(buffer.FreeSpace());
    if (!n) co_return n.error();
    NoteRead();
    buffer.Extend(*n);
    co_return Error{};
  };
  const bool smux = protocol_ == Protocol::kSmux;
  Error err;
  while (!err) {
    Header h;
    auto parsed = smux ? ParseSmux(buffer.Bytes(), h, smux_version_) : ParseYamux(buffer.Bytes(), h);
    if (!parsed) {
      err = parsed.error();
      break;
    }
    if (*parsed == 0) {
      err = co_await read_more();
      continue;
    }
    buffer.Advance(*parsed);
    StreamPtr target;
    {
      std::lock_guard lock(mu);
      if (closed_) break;
      auto handled = Handle(h);
      if (!handled) {
        err = handled.error();
        break;
      }
      target = std::move(*handled);
    }
    size_t left = h.length;
    // Payload without a target is still read and skipped, or the next header would be parsed from
    // the middle of it.
    while (left > 0) {
      if (buffer.IsEmpty()) {
        err = co_await read_more();
        if (err) break;
      }
      size_t n = std::min(left, buffer.Len());
      if (target) {
        std::unique_lock lock(mu);
        // Waiting here stops reading for the whole connection, so one full stream holds up the
        // others. Closing the stream or the session ends the wait.
        while (Unwindowed() && !closed_ && !target->Closed() && HoldsTooMuch(target, n)) {
          (void)co_await reader_waiter_.Wait(lock);  // the loop reads the state again
          // Wait returns with the lock released; it must be held again before the condition is
          // tested.
          lock.lock();
        }
        if (!target->Closed() && !closed_) {
          target->Deliver(buffer.Bytes().first(n));
          if (Unwindowed()) unread_ += n;
        }
      }
      buffer.Advance(n);
      left -= n;
    }
    // The end is signalled after the frame's payload, so a reader gets the last bytes before EOF.
    if (!err && h.fin && target) {
      std::lock_guard lock(mu);
      target->EndReads(ErrEOF());
    }
  }
  std::lock_guard lock(mu);
  CloseLocked(err ? err : ErrClosed());
}

// Runs with the lock held. The buffers point into `arena_`, the streams' heads and the writers'
// own spans, so all of these must stay in place until the batch has been written.
void FrameSession::BuildBatch() {
  buffers_.clear();
  flights_.clear();
  still_dirty_.clear();
  size_t slot = 0;
  auto put = [&](const Header& h) {
    size_t n = PutHeader(arena_[slot].data(), h);
    buffers_.emplace_back(arena_[slot].data(), n);
    ++slot;
  };
  // Control frames take slots first; a queue of 64 or more leaves none for streams in this batch.
  size_t sent_control = 0;
  while (sent_control < control_.size() && slot < kBatchFrames) put(control_[sent_control++]);
  control_.erase(control_.begin(), control_.begin() + static_cast<std::ptrdiff_t>(sent_control));

  const bool smux = protocol_ == Protocol::kSmux;
  size_t i = 0;
  // Four free slots cover an opening, a head, an update and an end. The data loop asks for three,
  // so after a data frame two remain: a frame in slot 61 leaves 62 and 63.
  for (; i < dirty_.size() && slot + 4 <= kBatchFrames; ++i) {
    StreamPtr& stream = dirty_[i];
    auto& st = stream->send;
    Header h;
    h.stream = stream->Id();
    if (st.open_pending) {
      Header open = h;
      open.open = true;
      open.kind = smux ? Header::kData : Header::kWindow;
      put(open);
      st.open_pending = false;
    }
    // The head goes out without a credit test but is charged against the credit, ahead of any
    // pending data.
    if (st.head_length > 0) {
      Header data = h;
      data.length = static_cast<uint32_t>(st.head_length);
      put(data);
      buffers_.emplace_back(st.head.data(), st.head_length);
      st.credit -= static_cast<int64_t>(st.head_length);
      st.sent += static_cast<uint32_t>(st.head_length);
      st.head_length = 0;
    }
    bool framed = false;
    while (!st.pending.empty() && st.credit > 0 && slot + 3 <= kBatchFrames && !st.fin_sent) {
      // Credit is above zero here, so the cast cannot turn a negative value into a huge size.
      size_t n = std::min({st.pending.size(), static_cast<size_t>(st.credit), kMaxFrame});
      Header data = h;
      data.length = static_cast<uint32_t>(n);
      put(data);
      buffers_.emplace_back(st.pending.data(), n);
      st.pending = st.pending.subspan(n);
      st.credit -= static_cast<int64_t>(n);
      st.sent += static_cast<uint32_t>(n);
      framed = true;
    }
    if (framed) {
      st.in_flight = true;
      flights_.push_back(stream);
    }
    if (st.update_pending && !st.fin_sent) {
      Header update = h;
      update.kind = Header::kWindow;
      // smux states totals, the bytes read so far and the full window; yamux states just the bytes
      // to add.
      if (smux) {
        update.consumed = st.consumed;
        update.window = kWindow;
      } else {
        update.window = st.unacked;
      }
      st.unacked = 0;
      put(update);
    }
    st.update_pending = false;
    // The end frame waits until no write is in flight. With data in this batch it goes in a later
    // one, after WriteLoop has marked the stream again.
    if (st.pending.empty() && !st.in_flight && (st.fin_pending || st.reset_pending)) {
      if (!st.fin_sent) {
        Header end = h;
        end.fin = st.fin_pending;
        end.reset = st.reset_pending && !smux;
        if (!smux) end.kind = Header::kWindow;
        put(end);
        st.fin_sent = true;
      }
      st.fin_pending = st.reset_pending = false;
    }
    // This keeps a stream that had credit but found no slot. One that sent data is marked again by
    // WriteLoop, and one without credit by Handle when a window frame arrives.
    if (!st.pending.empty() && st.credit > 0 && !st.fin_sent && !framed)
      still_dirty_.push_back(std::move(stream));
    else
      st.dirty = false;
  }
  // Streams not reached keep their dirty flag and their order for the next batch.
  for (; i < dirty_.size(); ++i) still_dirty_.push_back(std::move(dirty_[i]));
  // After the swap `still_dirty_` holds the streams just served. The writer
  // lets go of them once the batch is written (a stream's opening bytes are
  // sent from the stream itself); kept longer, each would hold a closed
  // session and its connection.
  dirty_.swap(still_dirty_);
}

network::Task<void> FrameSession::WriteLoop() {
  auto self = shared_from_this();
  std::unique_lock lock(mu);
  for (;;) {
    while (!closed_ && dirty_.empty() && control_.empty()) {
      (void)co_await writer_waiter_.Wait(lock);  // the loop reads the state again
      lock.lock();
    }
    if (closed_) break;
    BuildBatch();
    lock.unlock();
    // Not a conditional expression: g++ 12 destroys the result of a
    // co_await inside one twice, releasing a shared error too often.
    Error err;
    // A dirty stream with no credit and nothing else due adds no frame, so the batch can be empty.
    if (!buffers_.empty()) err = co_await conn_->WriteBuffers(buffers_);
    lock.lock();
    // A write finishes when all its bytes have gone out. If credit ran out halfway it stays open,
    // and its span stays in use, until a window frame lets the rest go.
    for (auto& stream : flights_) {
      auto& st = stream->send;
      st.in_flight = false;
      if (err)
        stream->FinishWrite(err);
      else if (stream->WriteError())
        stream->FinishWrite(stream->WriteError());
      else if (st.pending.empty())
        stream->FinishWrite({});
      if (!err && ((!st.pending.empty() && st.credit > 0) || st.fin_pending || st.reset_pending)) MarkDirty(*stream);
    }
    flights_.clear();
    still_dirty_.clear();
    if (err) {
      CloseLocked(err);
      break;
    }
  }
  for (auto& stream : flights_) stream->FinishWrite(ErrClosed());
  // Streams that wait to send learn of the end from CloseLocked.
  dirty_.clear();
  still_dirty_.clear();
}

// Either limit is enough to wait. With 4190000 bytes unread in all, a piece of 5000 makes 4195000,
// above the 4194304 allowed.
bool FrameSession::HoldsTooMuch(const StreamPtr& target, size_t n) const {
  return target->send.received + n > kWindow || unread_ + n > kUnwindowedBuffer;
}

// The session comes back idle; its loops run once Start is called.
SessionPtr NewFrameSession(network::ConnPtr conn, Protocol protocol, bool client, KeepAlive keep_alive) {
  return std::make_shared<FrameSession>(std::move(conn), protocol, client, keep_alive);
}

SessionPtr NewSmuxV1Server(network::ConnPtr conn) {
  return std::make_shared<FrameSession>(std::move(conn), Protocol::kSmux, false, KeepAlive{}, kSmuxVersion1);
}

}  // namespace quorlane::mux
