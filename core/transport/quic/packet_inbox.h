// The datagrams a UDP flow over a QUIC connection has received and not
// yet read (the flows of the protocols over QUIC): bounded, read with a
// deadline and an idle time-out. Used on the connection's executor.
#pragma once

#include <chrono>
#include <cstring>
#include <deque>

#include "core/common/network/conn.h"
#include "core/transport/quic/connection.h"
#include "core/transport/quic/notifier.h"

namespace quorlane::quic {

class PacketInbox {
 public:
  // `idle`: the flow ends once nothing crossed it for that long (0: never).
  PacketInbox(size_t limit, std::chrono::nanoseconds idle) : limit_(limit), idle_(idle) {}

  // Queues a copy of `payload`; beyond the limit it is dropped, as the
  // network might.
  void Push(std::span<const std::byte> payload, network::Socksaddr from) {
    if (closed_ || in_.size() >= limit_) return;
    Touch();
    in_.push_back({network::Buffer::Copy(payload), std::move(from)});
    readable_.Notify();
  }
  // Something crossed the flow (a write): the idle clock starts again.
  void Touch() { last_ = std::chrono::steady_clock::now(); }
  void SetReadDeadline(network::TimePoint at) {
    read_deadline_ = at;
    readable_.Notify();
  }
  void Close() {
    closed_ = true;
    readable_.Notify();
  }
  bool Closed() const { return closed_; }
  // The flow went idle: the last Read ended for that.
  bool IdleExpired() const { return idle_expired_; }

  // The next datagram into `buffer`'s free space (cut to fit), with its
  // address; ErrClosed() once closed or idle, the connection's error once
  // it has ended.
  network::Task<Result<network::Socksaddr>> Read(network::Buffer& buffer, const Connection& conn) {
    for (;;) {
      if (!in_.empty()) {
        Held h = std::move(in_.front());
        in_.pop_front();
        size_t n = std::min(h.payload.Len(), buffer.FreeSpace().size());
        if (n) std::memcpy(buffer.FreeSpace().data(), h.payload.Data(), n);
        buffer.Extend(n);
        co_return std::move(h.from);
      }
      if (closed_) co_return ErrClosed();
      if (!conn.IsAlive()) co_return conn.Err() ? conn.Err() : ErrClosed();
      auto now = std::chrono::steady_clock::now();
      if (read_deadline_ != network::kNoDeadline && now >= read_deadline_) co_return ErrDeadlineExceeded();
      network::TimePoint until = read_deadline_;
      if (idle_.count() > 0) {
        auto idle_end = last_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle_);
        if (now >= idle_end) {
          idle_expired_ = true;
          co_return ErrClosed();
        }
        if (until == network::kNoDeadline || idle_end < until) until = idle_end;
      }
      // The connection's end wakes nobody here: look again now and then.
      auto poll = now + std::chrono::seconds(1);
      if (until == network::kNoDeadline || poll < until) until = poll;
      co_await readable_.Wait(until);
    }
  }

 private:
  struct Held {
    network::Buffer payload;
    network::Socksaddr from;
  };
  size_t limit_;
  std::chrono::nanoseconds idle_;
  network::TimePoint last_ = std::chrono::steady_clock::now();
  network::TimePoint read_deadline_ = network::kNoDeadline;
  std::deque<Held> in_;
  Notifier readable_;
  bool closed_ = false;
  bool idle_expired_ = false;
};

}  // namespace quorlane::quic
