// Stream and packet connections: the interfaces every inbound, outbound and
// transport speaks, and the optional layers that copy loops and the
// connection manager look for through stacks of wrappers.
//
// A connection belongs to the executor it was made on: read, write and the
// deadline setters are called from there, one reader and one writer at a
// time. Close may be called from any thread, any number of times.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include "core/common/error.h"
#include "core/common/network/buffer.h"
#include "core/common/network/errors.h"
#include "core/common/network/socksaddr.h"
#include "core/common/result.h"

namespace quorlane::network {

template <typename T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using TimePoint = std::chrono::steady_clock::time_point;
// A deadline of TimePoint{} means none.
inline constexpr TimePoint kNoDeadline{};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte; ErrEOF() once the stream has ended.
  virtual Task<Result<size_t>> Read(std::span<std::byte> out) = 0;
  // Writes all of `data`. An empty write lets a lazily handshaking
  // connection send its pending handshake alone.
  virtual Task<Error> Write(std::span<const std::byte> data) = 0;
  // Writes all of the buffers in order, in as few system calls as it can.
  virtual Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data);
  // Completes when a read would not wait (or at once when the connection
  // cannot tell). Lets copies borrow a buffer only once there is data.
  virtual Task<Error> WaitReadable();

  virtual Error Close() = 0;
  virtual Socksaddr LocalAddr() const = 0;
  virtual Socksaddr RemoteAddr() const = 0;
  virtual Error SetReadDeadline(TimePoint at) = 0;
  virtual Error SetWriteDeadline(TimePoint at) = 0;
  Error SetDeadline(TimePoint at);
  virtual Executor GetExecutor() const = 0;

  // Half-close: ends the write direction while reads go on.
  virtual bool CanCloseWrite() const { return false; }
  virtual Error CloseWrite() { return ErrUnsupported(); }

  // The wrapped connection of a wrapper, or null.
  virtual Conn* Upstream() const { return nullptr; }
  // A copy may read from (write to) the upstream directly instead of
  // through this layer, reporting sizes to it when it counts.
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // A counting layer: copies that look through it report each chunk here.
  virtual bool IsCounter() const { return false; }
  virtual void CountRead(size_t) {}
  virtual void CountWrite(size_t) {}
  // The next bytes this layer already holds and would deliver before
  // reading on (bytes replayed after sniffing), moved out; empty if none.
  virtual Buffer TakeHeld() { return {}; }
};
using ConnPtr = std::shared_ptr<Conn>;

// A datagram connection with buffer-based reads and writes.
class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  virtual ~PacketConn() = default;

  // Reads one datagram into the free space of `buffer` (after whatever
  // headroom the caller left) and returns its source.
  virtual Task<Result<Socksaddr>> ReadPacket(Buffer& buffer) = 0;
  // Sends the data of `buffer` to `destination`. A writer may prepend its
  // headers into the buffer's headroom.
  virtual Task<Error> WritePacket(Buffer& buffer, const Socksaddr& destination) = 0;
  virtual Task<Error> WaitReadable();

  virtual Error Close() = 0;
  virtual Socksaddr LocalAddr() const = 0;
  virtual Error SetReadDeadline(TimePoint at) = 0;
  virtual Error SetWriteDeadline(TimePoint at) = 0;
  Error SetDeadline(TimePoint at);
  virtual Executor GetExecutor() const = 0;

  virtual PacketConn* Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  virtual bool IsCounter() const { return false; }
  virtual void CountRead(size_t) {}
  virtual void CountWrite(size_t) {}
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Optional layers, found anywhere in a stack with FindLayer.

// A connection that sends its protocol handshake lazily with the first
// write (a proxy request header, TCP Fast Open, an inbound that still owes
// its client a response).
class EarlyConn {
 public:
  virtual ~EarlyConn() = default;
  virtual bool NeedHandshakeForWrite() const = 0;
};

// What the inbound side is told after the outbound side was opened.
struct HandshakePeer {
  Conn* stream = nullptr;
  PacketConn* packet = nullptr;
};

// An inbound connection that tells its client whether the outbound side
// could be opened (a SOCKS or HTTP CONNECT reply).
class HandshakeReporter {
 public:
  virtual ~HandshakeReporter() = default;
  virtual Task<Error> ReportHandshakeSuccess(HandshakePeer outbound) = 0;
  virtual Task<Error> ReportHandshakeFailure(Error err) = 0;
  // The client sends nothing until it has the reply (a SOCKS client), so
  // reading its first bytes needs the reply first.
  virtual bool ClientWaitsForReply() const { return false; }
};

// A connection that can be told to reset (not gracefully close) its socket
// when it is closed, from any thread.
class ResetOnClose {
 public:
  virtual ~ResetOnClose() = default;
  virtual void SetResetOnClose() = 0;
  // Whether the close will reset: it was asked to.
  virtual bool ResetsOnClose() const = 0;
};

// An inbound packet connection that keeps its own idle time-out.
class IdleTimeoutConn {
 public:
  virtual ~IdleTimeoutConn() = default;
  // The current time-out; zero when none.
  virtual std::chrono::nanoseconds IdleTimeout() const = 0;
  virtual void SetIdleTimeout(std::chrono::nanoseconds timeout) = 0;
};

// An inbound packet connection that can rewrite its own destination to the
// address actually reached (keeping the port).
class NatTranslator {
 public:
  virtual ~NatTranslator() = default;
  virtual void UpdateDestination(const Socksaddr::Address& resolved) = 0;
};

// The first layer of `conn`'s stack (itself included) that is a T.
template <typename T, typename C>
T* FindLayer(C* conn) {
  for (C* c = conn; c; c = c->Upstream())
    if (auto* t = dynamic_cast<T*>(c)) return t;
  return nullptr;
}

// Closes an inbound side whose outbound could not be opened: the client is
// told of `err` where the connection can report it, otherwise the socket is
// reset. Returns the errors of the report and the close.
Task<Error> CloseOnHandshakeFailure(Conn& conn, Error err);
Task<Error> CloseOnHandshakeFailure(PacketConn& conn, Error err);

// Makes `conn` reset its socket when it is closed, where a layer of it can.
void ResetWhenClosed(Conn& conn);
// Whether `conn` was marked to reset when it closes (a cut connection).
bool WillReset(Conn& conn);

// Ends the write direction of `conn` when it can (a half-close the peer
// sees as end of stream), else closes it. Returns the error of either.
Error CloseWriteOrClose(Conn& conn);

// A wrapper that passes every operation to its upstream and lets copies
// look through it. Subclasses override what they change.
class WrapperConn : public Conn {
 public:
  explicit WrapperConn(ConnPtr upstream) : upstream_(std::move(upstream)) {}
  Task<Result<size_t>> Read(std::span<std::byte> out) override { return upstream_->Read(out); }
  Task<Error> Write(std::span<const std::byte> data) override { return upstream_->Write(data); }
  Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override {
    return upstream_->WriteBuffers(data);
  }
  Task<Error> WaitReadable() override { return upstream_->WaitReadable(); }
  Error Close() override { return upstream_->Close(); }
  Socksaddr LocalAddr() const override { return upstream_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return upstream_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint at) override { return upstream_->SetReadDeadline(at); }
  Error SetWriteDeadline(TimePoint at) override { return upstream_->SetWriteDeadline(at); }
  Executor GetExecutor() const override { return upstream_->GetExecutor(); }
  bool CanCloseWrite() const override { return upstream_->CanCloseWrite(); }
  Error CloseWrite() override { return upstream_->CloseWrite(); }
  Conn* Upstream() const override { return upstream_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  const ConnPtr& upstream() const { return upstream_; }

 protected:
  ConnPtr upstream_;
};

class WrapperPacketConn : public PacketConn {
 public:
  explicit WrapperPacketConn(PacketConnPtr upstream) : upstream_(std::move(upstream)) {}
  Task<Result<Socksaddr>> ReadPacket(Buffer& buffer) override { return upstream_->ReadPacket(buffer); }
  Task<Error> WritePacket(Buffer& buffer, const Socksaddr& destination) override {
    return upstream_->WritePacket(buffer, destination);
  }
  Task<Error> WaitReadable() override { return upstream_->WaitReadable(); }
  Error Close() override { return upstream_->Close(); }
  Socksaddr LocalAddr() const override { return upstream_->LocalAddr(); }
  Error SetReadDeadline(TimePoint at) override { return upstream_->SetReadDeadline(at); }
  Error SetWriteDeadline(TimePoint at) override { return upstream_->SetWriteDeadline(at); }
  Executor GetExecutor() const override { return upstream_->GetExecutor(); }
  PacketConn* Upstream() const override { return upstream_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  const PacketConnPtr& upstream() const { return upstream_; }

 protected:
  PacketConnPtr upstream_;
};

}  // namespace quorlane::network
