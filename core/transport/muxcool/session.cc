/*
 * Carries many sub-connections over one connection. ReadFrames takes a frame at a time; Open
 * answers a New frame by creating a SubStream or SubPackets and starting the handler on it, and
 * Deliver queues later data and wakes the reader. Outgoing frames pass through WriteFrame, where
 * writers take turns, and SendEnds writes the End frames that a synchronous Close can only queue.
 * The session's `mu` guards the sub-connections' state and queues together with the session's map
 * and waiters, and it is not held while a frame is read or written. The first Shutdown ends all of
 * it with one error.
 */
#include "core/transport/muxcool/session.h"

#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "core/transport/muxcool/reader.h"

namespace quorlane::muxcool {

// ---- sub-connections ----

SubStream::SubStream(std::shared_ptr<ServerSession> session, uint16_t id, network::Socksaddr target)
    : session_(std::move(session)), target_(std::move(target)) {
  state_.id = id;
}

// Close locks the session's `mu`, so the last reference to a sub-connection must not be dropped
// while that mutex is held.
SubStream::~SubStream() { (void)Close(); }

// Queued bytes come before any other outcome: data that arrived ahead of an End frame, a session
// error or a deadline is handed out first, and only an empty queue gives the error or EOF. An
// empty `out` returns 0 at once, which does not mean the end.
network::Task<Result<size_t>> SubStream::Read(std::span<std::byte> out) {
  if (out.empty()) co_return size_t{0};
  std::unique_lock lock(session_->mu);
  while (queue_.Size() == 0 && !state_.remote_end && !state_.error && !state_.closed) {
    Error err = co_await session_->WaitReader(lock, state_, shared_from_this());
    if (err && queue_.Size() == 0) co_return err;
  }
  if (queue_.Size() > 0) {
    size_t n = queue_.Take(out);
    session_->TookLocked(*this);
    co_return n;
  }
  if (state_.closed) co_return ErrClosed();
  if (state_.error) co_return state_.error;
  co_return ErrEOF();
}

network::Task<Error> SubStream::Write(std::span<const std::byte> data) {
  Metadata meta;
  meta.id = state_.id;
  meta.status = Status::kKeep;
  meta.option = kOptionData;
  while (!data.empty()) {
    {
      // Checked again before each chunk, since a close or an error may come while the previous
      // frame is being written. The guard's scope ends before WriteFrame, which locks `mu` itself.
      std::lock_guard lock(session_->mu);
      if (state_.closed) co_return ErrClosed();
      if (state_.end_sent) co_return network::ErrBrokenPipe();
      if (state_.error) co_return state_.error;
    }
    // 40000 bytes go out as frames of 16384, 16384 and 7232, and other writers can get a turn
    // between them.
    auto chunk = data.first(std::min(data.size(), kWriteChunk));
    if (Error err = co_await session_->WriteFrame(meta, chunk)) co_return err;
    data = data.subspan(chunk.size());
  }
  co_return Error{};
}

Error SubStream::Close() {
  // CloseSub locks `mu` itself and the mutex is not recursive, so it must run before the guard
  // below is taken. A second Close finds `closed` set and queues no further End frame.
  session_->CloseSub(state_);
  std::lock_guard lock(session_->mu);
  queue_.Clear();
  return {};
}

// Ends only our direction: later writes fail with a broken pipe, while the entry stays in the
// session's map so that the peer's data still arrives.
Error SubStream::CloseWrite() {
  std::lock_guard lock(session_->mu);
  session_->QueueEndLocked(state_);
  return {};
}

network::Socksaddr SubStream::LocalAddr() const { return session_->LocalAddr(); }
network::Socksaddr SubStream::RemoteAddr() const { return session_->RemoteAddr(); }
network::Executor SubStream::GetExecutor() const { return session_->GetExecutor(); }

Error SubStream::SetReadDeadline(network::TimePoint at) {
  std::lock_guard lock(session_->mu);
  state_.deadline = at;
  return {};
}

SubPackets::SubPackets(std::shared_ptr<ServerSession> session, uint16_t id, network::Socksaddr target, bool xudp)
    : session_(std::move(session)), target_(std::move(target)), xudp_(xudp) {
  state_.id = id;
}

SubPackets::~SubPackets() { (void)Close(); }

// `remote_end` alone is not enough, because Open sets it too, together with a reset error, when
// the peer reuses the ID. Shutdown sets only the error.
bool SubPackets::EndedByPeer() const {
  std::lock_guard lock(session_->mu);
  return state_.remote_end && !state_.error;
}

void SubPackets::Deliver(std::span<const std::byte> data, const network::Socksaddr& source) {
  // With 128 datagrams waiting the next one is dropped, so a slow UDP reader never makes the
  // session's reader wait as a full stream does.
  if (state_.closed || queue_.size() >= kMaxQueuedDatagrams) return;
  queue_.push_back(Datagram{network::Buffer::Copy(data), source.IsValid() ? source : target_});
  state_.reader.Wake();
}

network::Task<Result<network::Socksaddr>> SubPackets::ReadPacket(network::Buffer& buffer) {
  std::unique_lock lock(session_->mu);
  while (queue_.empty() && !state_.remote_end && !state_.error && !state_.closed) {
    Error err = co_await session_->WaitReader(lock, state_, shared_from_this());
    if (err && queue_.empty()) co_return err;
  }
  if (queue_.empty()) {
    if (state_.closed) co_return ErrClosed();
    if (state_.error) co_return state_.error;
    co_return ErrEOF();
  }
  Datagram d = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  auto space = buffer.FreeSpace();
  // A datagram longer than the free space is cut: 1500 bytes into 1200 free ones gives 1200, and
  // the rest is lost, as the datagram has already left the queue.
  size_t n = std::min(space.size(), d.data.Len());
  std::memcpy(space.data(), d.data.Data(), n);
  buffer.Extend(n);
  co_return d.source;
}

network::Task<Error> SubPackets::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  {
    std::lock_guard lock(session_->mu);
    if (state_.closed) co_return ErrClosed();
    if (state_.end_sent) co_return network::ErrBrokenPipe();
    if (state_.error) co_return state_.error;
  }
  Metadata meta;
  meta.id = state_.id;
  meta.status = Status::kKeep;
  meta.option = kOptionData;
  // Without `xudp_` the frame names no address, and `destination` is ignored.
  if (xudp_ && destination.IsValid()) {
    meta.network = Network::kUDP;
    meta.target = destination;
  }
  auto data = buffer.Bytes();
  // A datagram cannot be split over frames as stream data is, so one that exceeds a frame is
  // refused.
  if (data.size() > kMaxFrameData) co_return Error::New("datagram too large");
  co_return co_await session_->WriteFrame(meta, data);
}

Error SubPackets::Close() {
  session_->CloseSub(state_);
  std::lock_guard lock(session_->mu);
  queue_.clear();
  return {};
}

network::Socksaddr SubPackets::LocalAddr() const { return session_->LocalAddr(); }
network::Executor SubPackets::GetExecutor() const { return session_->GetExecutor(); }

Error SubPackets::SetReadDeadline(network::TimePoint at) {
  std::lock_guard lock(session_->mu);
  state_.deadline = at;
  return {};
}

// ---- the session ----

namespace {

// An all-zero ID names no source: flows that carry it stay apart.
bool MuxcoolHasGlobalId(const Metadata& meta) {
  if (!meta.global_id) return false;
  for (std::byte b : *meta.global_id)
    if (b != std::byte{0}) return true;
  return false;
}

}  // namespace

ServerSession::ServerSession(network::ConnPtr conn, XudpScope xudp)
    : conn_(network::BufferedConn::From(std::move(conn))), xudp_(std::move(xudp)), scratch_(kMaxFrameData) {}

network::Task<Error> ServerSession::WaitReader(std::unique_lock<std::mutex>& lock, SubState& state,
                                               std::shared_ptr<void> owner) {
  if (state.deadline != network::kNoDeadline) {
    if (std::chrono::steady_clock::now() >= state.deadline) co_return ErrTimeout();
    if (!state.timer) state.timer.emplace(co_await boost::asio::this_coro::executor);
    // Each wait gets its own number, so a timer handler left over from an earlier wait sees a
    // different one and does not wake the present reader with a time-out.
    uint64_t generation = ++state.generation;
    state.timer->expires_at(state.deadline);
    auto self = shared_from_this();
    SubState* s = &state;
    // The handler may run after the read has returned. `self` keeps the mutex alive and `owner`
    // keeps the sub-connection alive, whose state `s` points to without owning it.
    state.timer->async_wait([self, owner, s, generation](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard guard(self->mu);
      if (generation == s->generation) s->reader.Wake(ErrTimeout());
    });
  }
  Error err = co_await state.reader.Wait(lock);
  // Wait comes back with the lock released, but the caller goes on to test its queue and flags
  // under it.
  lock.lock();
  if (state.timer) {
    // Cancelling does not stop a handler that is already due to run without an error; the new
    // number makes that handler do nothing.
    ++state.generation;
    state.timer->cancel();
  }
  co_return err;
}

void ServerSession::TookLocked(SubStream& stream) {
  // The same test as the wait in Deliver: the session's reader is woken only once the whole
  // pending frame fits. If 8000 bytes are pending, taking data wakes it when at least 8000 bytes
  // of the queue are free.
  if (blocked_on_ && *blocked_on_ == stream.State().id &&
      stream.Queue().Size() + blocked_need_ <= mux::RecvQueue::kCapacity)
    reader_waiter_.Wake();
}

void ServerSession::QueueEndLocked(SubState& state) {
  if (state.end_sent || closed_) return;
  // Set when the End frame is queued, not when it is written, so CloseWrite followed by Close
  // sends a single End.
  state.end_sent = true;
  pending_ends_.push_back(state.id);
  ends_waiter_.Wake();
}

void ServerSession::CloseSub(SubState& state) {
  std::lock_guard lock(mu);
  if (state.closed) return;
  QueueEndLocked(state);
  state.closed = true;
  state.reader.Wake(ErrClosed());
  auto it = subs_.find(state.id);
  // The ID may already belong to a newer sub-connection, as Open and an End frame both free it.
  // Comparing the state's address keeps a late close from removing the newcomer.
  if (it != subs_.end() && it->second.State() == &state) subs_.erase(it);
  // The session's reader may be waiting for room in this queue, which nobody will drain now;
  // unless woken it would stall every sub-connection.
  if (blocked_on_ && *blocked_on_ == state.id) reader_waiter_.Wake();
}

network::Task<Error> ServerSession::LockWrites() {
  std::unique_lock lock(mu);
  if (closed_) co_return error_ ? error_ : ErrClosed();
  if (!writing_) {
    writing_ = true;
    co_return Error{};
  }
  // The waiter lives in this coroutine's frame and the deque holds a bare pointer to it.
  // UnlockWrites and Shutdown therefore both take it out of the deque under the same lock in which
  // they wake it.
  mux::Waiter turn;
  write_waiters_.push_back(&turn);
  // Woken without an error, the turn is ours.
  Error err = co_await turn.Wait(lock);
  co_return err;
}

void ServerSession::UnlockWrites() {
  std::lock_guard lock(mu);
  if (write_waiters_.empty()) {
    writing_ = false;
    return;
  }
  // `writing_` stays true while the turn passes to the longest waiting writer, so a newcomer in
  // LockWrites cannot slip in ahead of it.
  mux::Waiter* next = write_waiters_.front();
  write_waiters_.pop_front();
  next->Wake();
}

network::Task<Error> ServerSession::WriteFrame(const Metadata& meta, std::span<const std::byte> data) {
  std::array<std::byte, kMaxFrameHeader> header;
  // The header is built before a turn is taken, so an address that does not fit fails without
  // holding up other writers or ending the session.
  size_t n = PutFrameHeader(header.data(), meta, data.size());
  if (n == 0) co_return Error::New("address too long");
  if (Error err = co_await LockWrites()) co_return err;
  std::array<boost::asio::const_buffer, 2> buffers{boost::asio::const_buffer(header.data(), n),
                                                   boost::asio::const_buffer(data.data(), data.size())};
  Error err = co_await conn_->WriteBuffers(std::span(buffers).first(meta.HasData() && !data.empty() ? 2 : 1));
  UnlockWrites();
  if (err) Shutdown(err);
  co_return err;
}

network::Task<void> ServerSession::SendEnds() {
  std::vector<uint16_t> ends;
  for (;;) {
    {
      std::unique_lock lock(mu);
      while (pending_ends_.empty() && !closed_) {
        (void)co_await ends_waiter_.Wait(lock);
        lock.lock();
      }
      if (closed_) co_return;
      // `ends` is empty here, so the swap also empties the pending list. The frames are then
      // written without `mu`, which WriteFrame needs for itself.
      ends.swap(pending_ends_);
    }
    for (uint16_t id : ends) {
      Metadata meta;
      meta.id = id;
      meta.status = Status::kEnd;
      if (co_await WriteFrame(meta, {})) co_return;
    }
    ends.clear();
  }
}

void ServerSession::Shutdown(Error err) {
  std::unordered_map<uint16_t, Entry> subs;
  {
    std::lock_guard lock(mu);
    // Only the first cause is kept; later calls, such as the one that follows a failed write when
    // Run ends, change nothing.
    if (closed_) return;
    closed_ = true;
    error_ = err ? err : ErrEOF();
    for (auto& [id, entry] : subs_) {
      SubState* state = entry.State();
      state->error = error_;
      state->reader.Wake(error_);
    }
    // The entries move to a local declared outside the lock. Dropping a last reference runs Close,
    // which locks `mu` and would deadlock here.
    subs.swap(subs_);
    reader_waiter_.Wake(ErrClosed());
    ends_waiter_.Wake(ErrClosed());
    for (mux::Waiter* w : write_waiters_) w->Wake(ErrClosed());
    write_waiters_.clear();
  }
  (void)conn_->Close();
}

void ServerSession::Open(const Metadata& meta, std::span<const std::byte> data, network::TaskGroup& tasks,
                         const SubHandler& handler) {
  SubRequest request;
  network::ConnPtr stop_stream;
  std::shared_ptr<SubPackets> stop_packets;
  Entry replaced;  // released after the lock, see Deliver
  {
    std::lock_guard lock(mu);
    if (closed_) return;
    if (auto it = subs_.find(meta.id); it != subs_.end()) {
      // A reused ID ends the sub-connection that had it.
      SubState* old = it->second.State();
      old->remote_end = true;
      old->error = network::ErrConnReset();
      old->reader.Wake(old->error);
      replaced = std::move(it->second);
      subs_.erase(it);
    }
    // Tested after a reused ID has been removed: with 1024 open, a New frame that replaces one of
    // them finds 1023 and is accepted, while one with a fresh ID is answered with an End.
    if (subs_.size() >= kMaxSubConnections) {
      pending_ends_.push_back(meta.id);
      ends_waiter_.Wake();
      return;
    }
    Entry entry;
    if (meta.network == Network::kUDP) {
      // Any global ID counts here, even an all-zero one; only the Attach step below asks for a
      // nonzero ID.
      bool xudp = meta.id == 0 || meta.global_id.has_value();
      entry.packets = std::make_shared<SubPackets>(shared_from_this(), meta.id, meta.target, xudp);
      if (!data.empty()) entry.packets->Deliver(data, meta.target);
      request.packets = entry.packets;
      stop_packets = entry.packets;
    } else {
      entry.stream = std::make_shared<SubStream>(shared_from_this(), meta.id, meta.target);
      if (!data.empty()) entry.stream->Queue().Append(data);
      request.stream = entry.stream;
      stop_stream = entry.stream;
    }
    request.destination = meta.target;
    subs_.emplace(meta.id, std::move(entry));
  }
  if (stop_packets && xudp_.table && MuxcoolHasGlobalId(meta)) {
    auto association = xudp_.table->Attach(xudp_.owner, *meta.global_id, stop_packets, conn_->GetExecutor());
    // The association that took the flow is relayed already.
    if (!association) return;
    request.packets = std::move(association);
  }
  // The request has been moved into the handler by the time the task is stopped, so the stop
  // function keeps its own references to close.
  std::function<void()> stop = [stop_stream, stop_packets] {
    if (stop_stream) (void)stop_stream->Close();
    if (stop_packets) (void)stop_packets->Close();
  };
  // The task holds the session, and with it the handler its frame may
  // refer to (a coroutine lambda's captures), until it ends.
  auto run = [](std::shared_ptr<ServerSession>, network::Task<void> task) -> network::Task<void> {
    co_await std::move(task);
  };
  tasks.Spawn(conn_->GetExecutor(), run(shared_from_this(), handler(std::move(request))), std::move(stop));
}

network::Task<Error> ServerSession::Deliver(const Metadata& meta, std::span<const std::byte> data) {
  // Declared before the lock: the last reference may go with it, and a
  // sub-connection's close takes the lock.
  Entry entry;
  std::unique_lock lock(mu);
  auto it = subs_.find(meta.id);
  if (it == subs_.end()) {
    // Data for a sub-connection we do not have: tell the client it is gone.
    if (meta.status == Status::kKeep) {
      pending_ends_.push_back(meta.id);
      ends_waiter_.Wake();
    }
    co_return Error{};
  }
  // A copy, not a reference into the map: while the wait below has the lock released, CloseSub or
  // Shutdown may remove the entry.
  entry = it->second;
  if (entry.packets) {
    if (!data.empty()) entry.packets->Deliver(data, meta.target);
  } else if (!data.empty()) {
    SubStream& stream = *entry.stream;
    // Waiting here holds up ReadFrames, so no further frame is read for any sub-connection. A
    // close of this stream or of the session also ends the wait, and the data is then dropped.
    while (!stream.State().closed && !closed_ && stream.Queue().Size() + data.size() > mux::RecvQueue::kCapacity) {
      blocked_on_ = meta.id;
      blocked_need_ = data.size();
      (void)co_await reader_waiter_.Wait(lock);
      lock.lock();
      blocked_on_.reset();
    }
    if (closed_) co_return error_;
    if (!stream.State().closed) {
      stream.Queue().Append(data);
      stream.State().reader.Wake();
    }
  }
  if (meta.status == Status::kEnd) {
    SubState* state = entry.State();
    state->remote_end = true;
    state->reader.Wake();
    // Our side may still send until it closes; the ID is free again.
    auto found = subs_.find(meta.id);
    if (found != subs_.end() && found->second.State() == state) subs_.erase(found);
  }
  co_return Error{};
}

network::Task<Error> ServerSession::ReadFrames(network::TaskGroup& tasks, const SubHandler& handler) {
  for (;;) {
    auto head = co_await ReadFrameHead(*conn_);
    if (!head) co_return head.error();
    // One buffer serves all frames, so Open and Deliver must be done with `data` when they return.
    // It is read before the status is examined, which leaves the stream at the next frame head
    // even after a keep-alive.
    auto data = std::span(scratch_).first(head->data_length);
    if (Error err = co_await conn_->ReadFull(data)) co_return err;
    switch (head->meta.status) {
      case Status::kNew:
        Open(head->meta, data, tasks, handler);
        break;
      case Status::kKeep:
      case Status::kEnd:
        if (Error err = co_await Deliver(head->meta, data)) co_return err;
        break;
      case Status::kKeepAlive:
        break;
    }
  }
}

network::Task<Error> ServerSession::Run(network::TaskGroup& tasks, SubHandler handler) {
  handler_ = std::move(handler);
  auto self = shared_from_this();
  auto ends = [](std::shared_ptr<ServerSession> session) -> network::Task<void> { co_await session->SendEnds(); };
  // Started before the first frame is read, since Open and Deliver may queue End frames at once.
  // Stopping the task shuts the session down, which wakes SendEnds and lets it return.
  tasks.Spawn(conn_->GetExecutor(), ends(self), [self] { self->Shutdown(ErrClosed()); });
  Error err = co_await ReadFrames(tasks, handler_);
  Shutdown(err);
  co_return err;
}

network::Task<Error> Serve(network::ConnPtr conn, network::TaskGroup& tasks, SubHandler handler) {
  co_return co_await Serve(std::move(conn), tasks, std::move(handler), nullptr);
}

network::Task<Error> Serve(network::ConnPtr conn, network::TaskGroup& tasks, SubHandler handler,
                           std::shared_ptr<XudpScope> xudp) {
  // The scope is moved out of the shared object, so a caller needs a fresh one for each session.
  auto session = std::make_shared<ServerSession>(std::move(conn), xudp ? std::move(*xudp) : XudpScope{});
  co_return co_await session->Run(tasks, std::move(handler));
}

}  // namespace quorlane::muxcool
