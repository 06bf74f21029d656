/*
 * Passes a stream's bytes between its callers and the session, under the owner's mutex. Read takes
 * queued bytes or leaves its span in read_out_ for Deliver to fill, and reports what it took
 * through Consumed. Write lends its span to the session as send.pending, marks the stream dirty
 * and sleeps until the session, an end of writes or the deadline wakes it. Close ends both
 * directions and has the owner forget the stream.
 */
#include "core/transport/mux/stream.h"

#include <boost/asio/this_coro.hpp>

namespace quorlane::mux {

Stream::~Stream() { queue_.Clear(); }

void Stream::ArmTimer(std::optional<boost::asio::steady_timer>& timer, network::TimePoint at, bool read) {
  auto self = std::static_pointer_cast<Stream>(shared_from_this());
  // A timer that fired just before its wait ended must not end the next one.
  uint64_t generation = ++(read ? read_generation_ : write_generation_);
  timer->expires_at(at);
  timer->async_wait([self, read, generation](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(self->owner_->mu);
    if (generation != (read ? self->read_generation_ : self->write_generation_)) return;
    // A waiting read is simply woken. A write with data in flight is left alone, because the
    // session is still using the caller's span; it then ends through FinishWrite.
    if (read) {
      self->read_waiter_.Wake(ErrTimeout());
    } else if (!self->send.in_flight && self->write_waiter_.Waiting()) {
      // Nothing of the data is on the wire: it can be given back.
      self->send.pending = {};
      self->write_waiter_.Wake(ErrTimeout());
    }
  });
}

std::string Stream::ResponseEncoding() const {
  std::lock_guard lock(owner_->mu);
  return response_encoding_;
}

network::Task<Result<size_t>> Stream::Read(std::span<std::byte> out) {
  if (out.empty()) co_return size_t{0};
  std::unique_lock lock(owner_->mu);
  if (queue_.Size() == 0 && !read_error_) {
    // The deadline matters only when Read has to wait: buffered bytes are returned even after it
    // has passed.
    if (read_deadline_ != network::kNoDeadline) {
      if (std::chrono::steady_clock::now() >= read_deadline_) co_return ErrTimeout();
      if (!read_timer_) read_timer_.emplace(co_await boost::asio::this_coro::executor);
      ArmTimer(read_timer_, read_deadline_, true);
    }
    read_out_ = out;
    read_done_ = 0;
    Error err = co_await read_waiter_.Wait(lock);
    // Wait comes back with the mutex released, so more data or an end may have arrived before this
    // lock.
    lock.lock();
    read_out_ = {};
    if (read_timer_) {
      ++read_generation_;
      read_timer_->cancel();
    }
    // Bytes already in the caller's span come first; if the stream ended meanwhile, read_error_
    // keeps that for the next Read.
    if (read_done_ > 0) {
      size_t n = read_done_;
      read_done_ = 0;
      owner_->Consumed(*this, n);
      co_return n;
    }
    if (err && queue_.Size() == 0) co_return err;
  }
  if (queue_.Size() > 0) {
    size_t n = queue_.Take(out);
    owner_->Consumed(*this, n);
    co_return n;
  }
  co_return read_error_;
}

void Stream::Deliver(std::span<const std::byte> data) {
  send.received += data.size();
  // The span is filled only once and only when nothing is queued. Otherwise a second delivery
  // before the reader resumes would overwrite the first, or new bytes would overtake older ones.
  // With a 400-byte span and 1000 bytes of data, 400 go direct and 600 are queued.
  if (read_waiter_.Waiting() && read_done_ == 0 && queue_.Size() == 0) {
    size_t n = std::min(read_out_.size(), data.size());
    std::memcpy(read_out_.data(), data.data(), n);
    read_done_ = n;
    data = data.subspan(n);
    read_waiter_.Wake();
  }
  if (!data.empty()) queue_.Append(data);
}

void Stream::EndReads(Error err) {
  // The first end wins: closing after an EOF leaves the EOF in place.
  if (read_error_) return;
  remote_fin_ = remote_fin_ || err.Is(ErrEOF());
  read_error_ = std::move(err);
  read_waiter_.Wake(read_error_);
}

void Stream::EndWrites(Error err) {
  if (!write_error_) write_error_ = err;
  if (!send.in_flight && write_waiter_.Waiting()) {
    send.pending = {};
    write_waiter_.Wake(write_error_);
  }
}

void Stream::FinishWrite(Error err) {
  send.pending = {};
  write_waiter_.Wake(std::move(err));
}

network::Task<Error> Stream::Write(std::span<const std::byte> data) {
  if (data.empty()) co_return Error{};
  std::unique_lock lock(owner_->mu);
  if (write_error_) co_return write_error_;
  if (send.fin_pending || send.fin_sent) co_return ErrClosed();
  if (write_deadline_ != network::kNoDeadline) {
    if (std::chrono::steady_clock::now() >= write_deadline_) co_return ErrTimeout();
    if (!write_timer_) write_timer_.emplace(co_await boost::asio::this_coro::executor);
    ArmTimer(write_timer_, write_deadline_, false);
  }
  // There is one pending span per stream, so Writes must not overlap, and the data must stay valid
  // until this call returns.
  send.pending = data;
  owner_->MarkDirty(*this);
  Error err = co_await write_waiter_.Wait(lock);
  // Wait released the mutex; it is taken again only if there is a timer generation to advance.
  if (write_timer_) {
    lock.lock();
    ++write_generation_;
    write_timer_->cancel();
  }
  co_return err;
}

Error Stream::CloseWrite() {
  std::lock_guard lock(owner_->mu);
  if (closed_ || send.fin_pending || send.fin_sent) return {};
  send.fin_pending = true;
  owner_->MarkDirty(*this);
  return {};
}

Error Stream::Close() {
  std::lock_guard lock(owner_->mu);
  if (closed_) return {};
  closed_ = true;
  EndReads(ErrClosed());
  EndWrites(ErrClosed());
  // Unread bytes are discarded, so a Read after Close gets the stored error and no old data.
  queue_.Clear();
  owner_->Forget(*this);
  return {};
}

Error Stream::SetReadDeadline(network::TimePoint at) {
  std::lock_guard lock(owner_->mu);
  // Takes effect when a Read next has to wait; a timer already armed keeps its time.
  read_deadline_ = at;
  return {};
}

Error Stream::SetWriteDeadline(network::TimePoint at) {
  std::lock_guard lock(owner_->mu);
  write_deadline_ = at;
  return {};
}

}  // namespace quorlane::mux
