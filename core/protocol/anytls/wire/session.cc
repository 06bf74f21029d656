/*
 * Carries many streams over one connection with two coroutines that share state under one lock.
 * The read loop parses frames, delivers data to its stream piece by piece and hands every other
 * frame to a handler, whose replies go into a control queue. The write loop collects that queue
 * and the streams marked dirty into a batch under the lock, writes it with the lock released, then
 * settles the streams whose data was in it. Each loop sleeps on its own waiter, so a change it
 * waits for must come with a wake. Nothing moves until Start has launched both loops.
 */
#include "core/protocol/anytls/wire/session.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/common/network/task_group.h"
#include "core/common/quote.h"

namespace quorlane::anytls {

namespace {

Error AnyTLSProtocolError(const std::string& text) { return Error::New("anytls protocol error: " + text); }

// Gives 1 when "v" is missing or not a number, since from_chars leaves its target unchanged on
// failure.
int VersionOf(const Settings& settings) {
  const std::string* v = FindSetting(settings, "v");
  int version = 1;
  if (v) (void)std::from_chars(v->data(), v->data() + v->size(), version);
  return version;
}

}  // namespace

// Only prepares the session: the settings frame stays in the control queue until Start runs the
// writer, which sends the authentication ahead of it. The hash is therefore set here, before
// Start.
std::shared_ptr<Session> Session::Client(network::ConnPtr conn, const PasswordHash& hash, PaddingSchemePtr scheme,
                                         adapter::LoggerPtr logger, ClientHooks hooks) {
  auto session = std::make_shared<Session>(std::move(conn), true, std::move(scheme), std::move(logger));
  session->hash_ = hash;
  session->hooks_ = std::move(hooks);
  // Every new session announces itself before its first stream.
  Settings settings = {{"v", std::to_string(kProtocolVersion)},
                       {"client", "quorlane/1.0"},
                       {"padding-md5", session->scheme_->Md5()}};
  std::lock_guard lock(session->mu);
  session->Queue(kCmdSettings, 0, FormatSettings(settings));
  return session;
}

std::shared_ptr<Session> Session::Server(network::ConnPtr conn, PaddingSchemePtr scheme, adapter::LoggerPtr logger) {
  return std::make_shared<Session>(std::move(conn), false, std::move(scheme), std::move(logger));
}

Session::Session(network::ConnPtr conn, bool client, PaddingSchemePtr scheme, adapter::LoggerPtr logger)
    : conn_(std::move(conn)), client_(client), scheme_(std::move(scheme)), logger_(std::move(logger)) {
  executor = conn_->GetExecutor();
  if (!scheme_) scheme_ = PaddingScheme::Default();
  buffers_.reserve(2 * kBatchFrames);
  flights_.reserve(kBatchFrames);
}

void Session::Start() {
  // The wrapper's parameter holds a reference to the session for as long as the loop exists,
  // including any time before the loop's body takes its own.
  auto hold = [](std::shared_ptr<Session>, network::Task<void> loop) -> network::Task<void> { co_await std::move(loop); };
  auto self = shared_from_this();
  network::SpawnConnectionTask(executor, hold(self, self->ReadLoop()));
  network::SpawnConnectionTask(executor, hold(self, self->WriteLoop()));
}

// Returns before anything is written. The ID, the opening flag and a copy of `head` are stored in
// the stream, and the writer later sends SYN and head together, so `head` need only live for this
// call.
Result<mux::StreamPtr> Session::Open(std::span<const std::byte> head) {
  std::lock_guard lock(mu);
  if (closed_ || closing_) return ClosedError();
  if (!client_) return Error::New("anytls: only the client opens streams");
  if (!CanOpenLocked()) return Error::New("anytls session is full");
  auto stream = std::make_shared<mux::Stream>(shared_from_this(), next_id_++);
  auto& st = stream->send;
  st.open_pending = true;
  head = head.first(std::min(head.size(), st.head.size()));
  if (!head.empty()) std::memcpy(st.head.data(), head.data(), head.size());
  st.head_length = head.size();
  streams_.emplace(stream->Id(), stream);
  MarkDirty(*stream);
  return stream;
}

void Session::Close() {
  std::lock_guard lock(mu);
  CloseLocked(ErrClosed());
}

void Session::CloseLocked(Error err) {
  // Both loops and Close may end the session in any order; a closed one is left as it is.
  if (closed_) return;
  EndStreams(std::move(err));
  // Streams waiting to send hold the session: let them go, or a session
  // that ends before its writer runs keeps itself alive.
  dirty_.clear();
  control_.clear();
  // A read loop held up by a full stream waits here and not on the connection, so closing the
  // connection would not free it.
  reader_waiter_.Wake();
  (void)conn_->Close();
}

int Session::PeerVersion() {
  std::lock_guard lock(mu);
  return peer_version_;
}

void Session::ReportOpen(uint32_t id, std::string error) {
  std::lock_guard lock(mu);
  if (closed_ || peer_version_ < 2) return;
  // The length field has 16 bits: uncut, a text of 65536 bytes would be announced with length 0.
  if (error.size() > kMaxFrameData) error.resize(kMaxFrameData);
  Queue(kCmdSynAck, id, std::move(error));
}

// Needs the lock, and data of at most kMaxFrameData bytes. The length is taken before the move
// empties `data`.
void Session::Queue(uint8_t command, uint32_t stream, std::string data) {
  Control c;
  c.header = {command, stream, static_cast<uint16_t>(data.size())};
  c.data = std::move(data);
  control_.push_back(std::move(c));
  writer_waiter_.Wake();
}

// The flag keeps a stream from being queued twice; BuildBatch clears it when the stream leaves the
// queue. The queue entry owns a reference, so a stream dropped by its user still lives to send its
// FIN.
void Session::MarkDirty(mux::Stream& stream) {
  if (stream.send.dirty || closed_) return;
  stream.send.dirty = true;
  dirty_.push_back(std::static_pointer_cast<mux::Stream>(stream.shared_from_this()));
  writer_waiter_.Wake();
}

void Session::Consumed(mux::Stream& stream, size_t n) {
  auto& st = stream.send;
  // Capped so that the unsigned count cannot wrap below zero. The reader is woken only when this
  // very stream blocks it and has room again.
  st.received -= std::min(st.received, n);
  if (blocked_ == &stream && st.received < mux::kWindow) reader_waiter_.Wake();
}

// Takes a finished stream out of the table, after which data arriving for its ID is discarded. The
// reader is woken first, even on a closed session, as it may be waiting for this stream to drain.
// A FIN is scheduled unless one has gone out.
void Session::Forget(mux::Stream& stream) {
  if (blocked_ == &stream) reader_waiter_.Wake();
  if (closed_) return;
  streams_.erase(stream.Id());
  if (!stream.send.fin_sent) {
    stream.send.fin_pending = true;
    MarkDirty(stream);
  }
  if (client_ && streams_.empty() && !closing_ && hooks_.on_idle) hooks_.on_idle();
}

// An empty result keeps the session going, an error makes the read loop close it. Frames for
// unknown stream IDs are ignored, since a stream may have been forgotten while they were on their
// way.
Error Session::Handle(const FrameHeader& h, std::string data) {
  switch (h.command) {
    case kCmdWaste:
    case kCmdHeartResponse:
      return {};
    case kCmdHeartRequest:
      Queue(kCmdHeartResponse, h.stream, {});
      return {};
    case kCmdSyn: {
      if (client_) return AnyTLSProtocolError("the server opened a stream");
      if (!settings_received_) {
        // A client that skips its settings is refused with a reason.
        Queue(kCmdAlert, 0, "client did not send its settings");
        // Stops the read loop without closing the session. Closing here would clear the control
        // queue and the alert with it; the writer closes once its queues are empty.
        closing_ = true;
        return {};
      }
      // A repeated SYN leaves the stream that already has this ID untouched.
      if (streams_.contains(h.stream)) return {};
      // A full session refuses just this stream with a FIN; the others carry on.
      if (FullLocked()) {
        Queue(kCmdFin, h.stream, {});
        return {};
      }
      auto stream = std::make_shared<mux::Stream>(shared_from_this(), h.stream);
      streams_.emplace(h.stream, stream);
      accepted_.push_back(std::move(stream));
      accept_waiter_.Wake();
      return {};
    }
    case kCmdFin: {
      // Ends reading only: our side may still write, and the stream stays in the table until it is
      // forgotten.
      if (auto it = streams_.find(h.stream); it != streams_.end()) it->second->EndReads(ErrEOF());
      return {};
    }
    case kCmdSettings: {
      if (client_) return {};
      settings_received_ = true;
      Settings settings = ParseSettings(data);
      const std::string* md5 = FindSetting(settings, "padding-md5");
      // The whole scheme is sent only when the client's digest is missing or differs from ours.
      if (!md5 || *md5 != scheme_->Md5()) Queue(kCmdUpdatePaddingScheme, 0, scheme_->Text());
      // Any version from 2 up is recorded as 2, so a client announcing 3 is treated as 2. One
      // below 2 gets no server settings, and ReportOpen stays silent for it.
      if (VersionOf(settings) >= 2) {
        peer_version_ = 2;
        Queue(kCmdServerSettings, 0, FormatSettings({{"v", std::to_string(kProtocolVersion)}}));
      }
      return {};
    }
    case kCmdServerSettings:
      if (client_) peer_version_ = VersionOf(ParseSettings(data));
      return {};
    case kCmdAlert:
      if (!client_) return {};
      if (logger_) logger_->Error("anytls alert from the server: ", Escape(data));
      return Error::New("anytls alert from the server: " + Escape(data));
    case kCmdUpdatePaddingScheme:
      // The text goes to the hook alone; this session keeps shaping by the scheme it was created
      // with.
      if (client_ && hooks_.on_padding_scheme) hooks_.on_padding_scheme(data);
      return {};
    case kCmdSynAck: {
      // An empty SYNACK means the stream was opened, which needs no action because nothing here
      // waits for it. With a text, both directions of the stream end with that error.
      if (!client_ || data.empty()) return {};
      if (auto it = streams_.find(h.stream); it != streams_.end()) {
        Error err = Error::New("remote error: " + Escape(data));
        it->second->EndReads(err);
        it->second->EndWrites(err);
      }
      return {};
    }
    default:
      return {};  // commands of later versions are skipped
  }
}

network::Task<void> Session::ReadLoop() {
  auto self = shared_from_this();
  network::Buffer buffer = network::Buffer::Get(network::kLargeBufferSize);
  auto read_more = [&]() -> network::Task<Error> {
    // With fewer than 4 * 7 = 28 bytes free, the unread bytes move to the front to make room.
    // Their address is taken before Reset, and memmove is used because both ranges can overlap.
    if (buffer.FreeSpace().size() < kHeaderLength * 4) {
      size_t len = buffer.Len();
      const std::byte* data = buffer.Data();
      buffer.Reset();
      std::memmove(buffer.FreeSpace().data(), data, len);
      buffer.Extend(len);
    }
    auto n = co_await conn_->Read(buffer.FreeSpace());
    if (!n) co_return n.error();
    buffer.Extend(*n);
    co_return Error{};
  };
  Error err;
  while (!err) {
    FrameHeader h;
    // A header may be split between reads: with 5 of its 7 bytes here, nothing is consumed and the
    // loop reads on.
    if (ParseHeader(buffer.Bytes(), h) == 0) {
      err = co_await read_more();
      continue;
    }
    buffer.Advance(kHeaderLength);
    // Data bypasses Handle, so a large payload is delivered as it arrives instead of being
    // collected first. With no stream for the ID, `target` stays null and the payload is still
    // consumed, which keeps the parser on frame boundaries.
    if (h.command == kCmdPsh) {
      mux::StreamPtr target;
      {
        std::lock_guard lock(mu);
        if (closed_) break;
        if (auto it = streams_.find(h.stream); it != streams_.end()) target = it->second;
      }
      size_t left = h.length;
      while (left > 0 && !err) {
        if (buffer.IsEmpty()) {
          err = co_await read_more();
          if (err) break;
        }
        size_t n = std::min(left, buffer.Len());
        if (target) {
          std::unique_lock lock(mu);
          // No windows: a full stream holds the reader until its reader
          // takes some of what it has.
          while (!closed_ && !target->Closed() && target->send.received >= mux::kWindow) {
            // Tells Consumed and Forget which stream's progress should wake the reader. The raw
            // pointer stays valid because `target` owns the stream throughout the wait.
            blocked_ = target.get();
            (void)co_await reader_waiter_.Wait(lock);
            // Wait leaves the lock released, so it is taken again before the conditions are
            // retested.
            lock.lock();
            blocked_ = nullptr;
          }
          if (closed_) {
            err = ClosedError();
            break;
          }
          n = std::min(n, mux::kWindow - target->send.received);
          if (!target->Closed()) target->Deliver(buffer.Bytes().first(n));
        }
        buffer.Advance(n);
        left -= n;
      }
      continue;
    }
    std::string data;
    data.reserve(h.length);
    while (data.size() < h.length && !err) {
      if (buffer.IsEmpty()) {
        err = co_await read_more();
        if (err) break;
      }
      size_t n = std::min<size_t>(h.length - data.size(), buffer.Len());
      data.append(reinterpret_cast<const char*>(buffer.Data()), n);
      buffer.Advance(n);
    }
    if (err) break;
    std::lock_guard lock(mu);
    if (closed_) break;
    err = Handle(h, std::move(data));
    if (closing_) co_return;  // the writer ends the session after the alert
  }
  std::lock_guard lock(mu);
  CloseLocked(err ? err : ErrClosed());
}

// Runs under the lock and fills `buffers_` with views, not copies: of the header arena, the
// control texts, the stream heads and the writers' own data. None of these may move or be freed
// until Flush is done.
void Session::BuildBatch() {
  buffers_.clear();
  flights_.clear();
  still_dirty_.clear();
  sending_.clear();
  size_t slot = 0;
  auto put = [&](const FrameHeader& h) {
    PutHeader(arena_[slot], h);
    buffers_.emplace_back(arena_[slot].data(), kHeaderLength);
    ++slot;
  };
  size_t sent_control = 0;
  while (sent_control < control_.size() && slot < kBatchFrames) sending_.push_back(std::move(control_[sent_control++]));
  control_.erase(control_.begin(), control_.begin() + static_cast<std::ptrdiff_t>(sent_control));
  // Control frames lead the batch, so the settings precede the first SYN. Views are taken only
  // after `sending_` is complete, because its growth could move short texts stored inside the
  // strings.
  for (const Control& c : sending_) {
    put(c.header);
    if (!c.data.empty()) buffers_.emplace_back(c.data.data(), c.data.size());
  }

  size_t i = 0;
  // A stream is started only with four header slots left, enough for its SYN, head, one data frame
  // and FIN.
  for (; i < dirty_.size() && slot + 4 <= kBatchFrames; ++i) {
    mux::StreamPtr& stream = dirty_[i];
    auto& st = stream->send;
    FrameHeader h{kCmdPsh, stream->Id(), 0};
    if (st.open_pending) {
      put({kCmdSyn, stream->Id(), 0});
      st.open_pending = false;
    }
    if (st.head_length > 0) {
      h.length = static_cast<uint16_t>(st.head_length);
      put(h);
      buffers_.emplace_back(st.head.data(), st.head_length);
      st.head_length = 0;
    }
    bool framed = false;
    // Pending data of 80 KiB becomes frames of 32, 32 and 16 KiB if the slots allow. Stopping at
    // two free slots leaves one for a FIN.
    while (!st.pending.empty() && slot + 2 <= kBatchFrames && !st.fin_sent) {
      size_t n = std::min(st.pending.size(), kMaxData);
      h.length = static_cast<uint16_t>(n);
      put(h);
      buffers_.emplace_back(st.pending.data(), n);
      st.pending = st.pending.subspan(n);
      framed = true;
    }
    if (framed) {
      st.in_flight = true;
      flights_.push_back(stream);
    }
    // FIN must follow all data. A stream with data in this batch was just marked in flight, so its
    // FIN waits until the write loop marks it dirty again.
    if (st.pending.empty() && !st.in_flight && st.fin_pending) {
      if (!st.fin_sent) {
        put({kCmdFin, stream->Id(), 0});
        st.fin_sent = true;
      }
      st.fin_pending = false;
    }
    // A stream whose data is in flight leaves the queue even with bytes left over; the write loop
    // queues it again after the write.
    if (!st.pending.empty() && !st.fin_sent && !framed)
      still_dirty_.push_back(std::move(stream));
    else
      st.dirty = false;
  }
  for (; i < dirty_.size(); ++i) still_dirty_.push_back(std::move(dirty_[i]));
  // After the swap `still_dirty_` holds the streams just handled. That keeps their heads, which
  // the batch points into, alive until the write loop clears it after Flush.
  dirty_.swap(still_dirty_);
}

network::Task<Error> Session::WriteAuth() {
  std::vector<int> sizes;
  scheme_->Sizes(0, sizes);
  size_t padding = 0;
  // The first positive size drawn for write 0 is the padding length; later sizes and check points
  // are ignored. A size of 300 gives one write of 34 + 300 = 334 bytes.
  for (int s : sizes)
    if (s > 0) {
      padding = std::min<size_t>(static_cast<size_t>(s), kMaxFrameData);
      break;
    }
  std::vector<std::byte> auth(kAuthHeaderLength + padding);
  std::memcpy(auth.data(), hash_.data(), hash_.size());
  auth[kPasswordHashLength] = std::byte(padding >> 8);
  auth[kPasswordHashLength + 1] = std::byte(padding);
  writes_ = 1;
  co_return co_await conn_->Write(auth);
}

// Runs without the lock, as the write counter and the scratch buffers belong to the writer alone.
// Counting starts at 1, so with a stop of 8 writes 1 to 7 are shaped and the rest go out as built.
network::Task<Error> Session::Flush() {
  uint32_t packet = writes_;
  if (packet < scheme_->Stop()) {
    ++writes_;
    scheme_->Sizes(packet, sizes_);
  } else {
    sizes_.clear();
  }
  if (sizes_.empty()) co_return co_await conn_->WriteBuffers(buffers_);
  // A young session's write is cut into the scheme's records, the last
  // one filled up with a waste frame; a check point ends the padding once
  // nothing of the payload is left.
  shaped_.clear();
  // The batch is flattened because records may cut through frames at any byte.
  for (const auto& b : buffers_) {
    const auto* p = static_cast<const std::byte*>(b.data());
    shaped_.insert(shaped_.end(), p, p + b.size());
  }
  std::span<const std::byte> rest(shaped_);
  // Take 600 bytes and the sizes 400, check, 500: 400 go out, the check passes with 200 left, and
  // the last record is 200 bytes, a 7-byte waste header and 293 zeros. With 300 bytes, the first
  // record is padded to 400 and the check ends the loop.
  for (int size : sizes_) {
    if (size == PaddingScheme::kCheck) {
      if (rest.empty()) break;
      continue;
    }
    auto want = static_cast<size_t>(size);
    if (rest.size() > want) {
      if (Error e = co_await conn_->Write(rest.first(want))) co_return e;
      rest = rest.subspan(want);
      continue;
    }
    record_.assign(rest.begin(), rest.end());
    rest = {};
    // A gap of 7 bytes or fewer has no room for a waste frame with data, so the record goes out
    // short.
    if (want > record_.size() + kHeaderLength) {
      size_t pad = std::min(want - record_.size() - kHeaderLength, kMaxFrameData);
      std::array<std::byte, kHeaderLength> waste;
      PutHeader(waste, {kCmdWaste, 0, static_cast<uint16_t>(pad)});
      record_.insert(record_.end(), waste.begin(), waste.end());
      record_.resize(record_.size() + pad, std::byte{0});
    }
    // Once the payload is gone, further sizes produce pure waste records; one of 7 or less
    // produces nothing.
    if (record_.empty()) continue;
    if (Error e = co_await conn_->Write(record_)) co_return e;
  }
  if (!rest.empty()) co_return co_await conn_->Write(rest);
  co_return Error{};
}

network::Task<void> Session::WriteLoop() {
  auto self = shared_from_this();
  // The authentication is written before any batch is built, so frames already queued cannot
  // overtake it.
  if (client_) {
    Error err = co_await WriteAuth();
    if (err) {
      std::lock_guard lock(mu);
      CloseLocked(err);
      co_return;
    }
  } else {
    writes_ = 1;  // the first write of a server answers the client's settings
  }
  std::unique_lock lock(mu);
  for (;;) {
    while (!closed_ && dirty_.empty() && control_.empty()) {
      // Tested only with both queues empty, which lets the alert go out before the session ends.
      if (closing_) {
        CloseLocked(Error::New("anytls session refused"));
        break;
      }
      (void)co_await writer_waiter_.Wait(lock);
      lock.lock();
    }
    if (closed_) break;
    BuildBatch();
    // Released for the write, so the reader and the streams can queue more work meanwhile.
    lock.unlock();
    Error err;
    if (!buffers_.empty()) err = co_await Flush();
    lock.lock();
    // A stream's writer is released on an error or once all its bytes are out. Until then its
    // memory must stay valid, since `pending` is only a view of it.
    for (auto& stream : flights_) {
      auto& st = stream->send;
      st.in_flight = false;
      if (err)
        stream->FinishWrite(err);
      else if (stream->WriteError())
        stream->FinishWrite(stream->WriteError());
      else if (st.pending.empty())
        stream->FinishWrite({});
      // Queues the stream again for the bytes that did not fit, or for a FIN held back while data
      // was in flight.
      if (!err && (!st.pending.empty() || st.fin_pending)) MarkDirty(*stream);
    }
    flights_.clear();
    still_dirty_.clear();
    sending_.clear();
    if (err) {
      CloseLocked(err);
      break;
    }
  }
  for (auto& stream : flights_) stream->FinishWrite(ErrClosed());
  dirty_.clear();
  still_dirty_.clear();
}

}  // namespace quorlane::anytls
