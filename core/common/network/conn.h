// Stream and packet connections: the interfaces every inbound, outbound and
// transport speaks, and the descriptor each layer of a stack of wrappers
// publishes, which copy loops and the connection manager read to look
// through the stack and find its optional capabilities.
//
// A connection belongs to the executor it was made on: read, write and the
// deadline setters are called from there, one reader and one writer at a
// time. Close may be called from any thread, any number of times.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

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

class Conn;
class PacketConn;
class TcpConn;
class TransformingConn;
class BufferedConn;
class UdpConn;

// Optional capabilities a layer may have, published in its descriptor.

// A counting layer: copies that read or write past it report each chunk
// here.
class LayerCounter {
 public:
  virtual void CountRead(size_t n) = 0;
  virtual void CountWrite(size_t n) = 0;

 protected:
  ~LayerCounter() = default;
};

// A layer that holds bytes it would deliver before reading on (bytes
// replayed after sniffing, a handshake's read-ahead).
class HeldBytes {
 public:
  // The next of them, moved out; empty if none.
  virtual Buffer TakeHeld() = 0;

 protected:
  ~HeldBytes() = default;
};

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

// A secured layer that agreed on an application protocol with its peer
// (TLS ALPN); empty when none was agreed.
class ProtocolNegotiator {
 public:
  virtual std::string NegotiatedProtocol() const = 0;

 protected:
  ~ProtocolNegotiator() = default;
};

// A layer that seals the stream into records sent on the connection below
// (TLS). A flow that stops sealing midway and goes on over that connection
// takes over from the layer: what it still holds opened and what it read
// past the last record.
class RecordLayer {
 public:
  // False for a layer whose engine keeps these to itself: a flow cannot
  // leave it.
  virtual bool CanHandOver() const = 0;
  // Opened bytes no read has taken yet.
  virtual size_t PendingOpened() const = 0;
  // Moves out the bytes received past the last record the layer opened.
  virtual Buffer TakeUnread() = 0;
  // Each read opens one record at most, as a flow that leaves the records
  // behind some record needs (otherwise reads open what records are here).
  virtual void KeepRecordBoundaries() = 0;
  // The connection the records travel on.
  virtual Conn* RecordConn() const = 0;

 protected:
  ~RecordLayer() = default;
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

// Answers datagrams of a flow where they arrive, before they are queued
// for the flow's reader: a cached DNS answer goes back from the thread that
// received its query, with no hand-off, and a forwarded query's answer
// later from wherever it comes back. Runs on the receiving thread,
// alongside the flow's own reader.
class PacketResponder {
 public:
  struct Response {
    Buffer* reply = nullptr;  // the answer to send now
    bool taken = false;       // answered now, or later through SendReply
  };
  // What became of `datagram`: a reply written into `reply` (or a buffer
  // of the responder's), a datagram taken whose answer comes later, or
  // neither, which leaves `datagram` to the reader.
  virtual Response Respond(std::span<const std::byte> datagram, Buffer& reply) = 0;

 protected:
  ~PacketResponder() = default;
};

// A datagram flow that takes a responder (an inbound's NAT flow).
class RespondingPacketConn {
 public:
  // Installs `responder` for the flow's life; false when one is installed
  // already. The flow keeps it alive.
  virtual bool SetResponder(std::shared_ptr<PacketResponder> responder) = 0;
  // Sends a reply the responder produced later to the flow's client, from
  // any thread and at once; takes the buffer when the writer queues it.
  virtual Error SendReply(Buffer& reply) = 0;

 protected:
  ~RespondingPacketConn() = default;
};

// A datagram socket that moves a run of datagrams in one system call
// (segmentation offload): equal-sized datagrams to one destination go out
// as one write, and runs from one source come in as one read. Only the
// layer itself offers it, never through a layer above that changes
// datagrams, so users look at the top layer's descriptor alone.
class SegmentedPacketConn {
 public:
  // Sends `data` as datagrams of `segment` bytes (the last may be shorter)
  // to `destination`, at most MaxSegments() of them.
  virtual Task<Error> WriteSegments(std::span<const std::byte> data, size_t segment,
                                    const Socksaddr& destination) = 0;
  virtual size_t MaxSegments() const = 0;
  // Reads one datagram, or a run of datagrams from one source, into the
  // free space of `buffer`; `segment` gets each one's size (the last may
  // be shorter). Once used, plain reads of the socket would see runs
  // glued together: a reader uses one or the other.
  virtual Task<Result<Socksaddr>> ReadSegments(Buffer& buffer, size_t& segment) = 0;

 protected:
  ~SegmentedPacketConn() = default;
};

// What a stream layer is, as copies and the connection manager see it.
enum class LayerKind : uint8_t {
  other,
  // A TcpConn: `socket` is the layer itself.
  plain_tcp,
  // Seals or opens the stream over the layer below: `transform` offers
  // its transforms to copies.
  transforming,
};

// The descriptor a stream layer fills in when it is built. Copies and
// lookups walk `below` and read these fields instead of asking the layer.
// `below` and the pass-through flags change where the layer's state does
// (a handshake written, read-ahead bytes drained, a lazy dial made), so
// they are atomic; the rest is set once in the constructor.
struct StreamLayer {
  // The connection this layer wraps, or null.
  std::atomic<Conn*> below{nullptr};
  // A copy may read from (write to) `below` directly instead of through
  // this layer, reporting sizes to `counter` when there is one.
  std::atomic<bool> reads_through{false};
  std::atomic<bool> writes_through{false};
  LayerKind kind = LayerKind::other;
  LayerCounter* counter = nullptr;
  HeldBytes* held = nullptr;
  TransformingConn* transform = nullptr;
  TcpConn* socket = nullptr;
  // A connected UDP socket: the layer itself.
  UdpConn* datagram = nullptr;
  EarlyConn* early = nullptr;
  HandshakeReporter* reporter = nullptr;
  ResetOnClose* reset = nullptr;
  ProtocolNegotiator* negotiator = nullptr;
  RecordLayer* records = nullptr;
  // The layer itself, when it is a BufferedConn.
  BufferedConn* buffered = nullptr;
};

// The descriptor of a packet layer, in the same way.
struct PacketLayer {
  std::atomic<PacketConn*> below{nullptr};
  std::atomic<bool> reads_through{false};
  std::atomic<bool> writes_through{false};
  LayerCounter* counter = nullptr;
  EarlyConn* early = nullptr;
  HandshakeReporter* reporter = nullptr;
  IdleTimeoutConn* idle = nullptr;
  NatTranslator* nat = nullptr;
  RespondingPacketConn* responding = nullptr;
  SegmentedPacketConn* segmented = nullptr;
};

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

  const StreamLayer& Layer() const { return layer_; }

 protected:
  StreamLayer layer_;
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

  const PacketLayer& Layer() const { return layer_; }

 protected:
  PacketLayer layer_;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// The capability `field` of the first layer of `conn`'s stack (itself
// included) that has it, or null: `FindIn<&StreamLayer::reporter>(conn)`.
template <auto field, typename C>
auto FindIn(const C& conn) {
  using Found = std::remove_cvref_t<decltype(conn.Layer().*field)>;
  for (const auto* layer = &conn.Layer(); layer;) {
    if (Found found = layer->*field) return found;
    const auto* below = layer->below.load(std::memory_order_acquire);
    layer = below ? &below->Layer() : nullptr;
  }
  return Found{};
}

// The reporter of a stream's or a packet flow's stack, or null.
inline HandshakeReporter* FindReporter(const Conn& conn) { return FindIn<&StreamLayer::reporter>(conn); }
inline HandshakeReporter* FindReporter(const PacketConn& conn) { return FindIn<&PacketLayer::reporter>(conn); }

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
  explicit WrapperConn(ConnPtr upstream) : upstream_(std::move(upstream)) {
    layer_.below = upstream_.get();
    layer_.reads_through = true;
    layer_.writes_through = true;
  }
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
  const ConnPtr& upstream() const { return upstream_; }

 protected:
  ConnPtr upstream_;
};

class WrapperPacketConn : public PacketConn {
 public:
  explicit WrapperPacketConn(PacketConnPtr upstream) : upstream_(std::move(upstream)) {
    layer_.below = upstream_.get();
    layer_.reads_through = true;
    layer_.writes_through = true;
  }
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
  const PacketConnPtr& upstream() const { return upstream_; }

 protected:
  PacketConnPtr upstream_;
};

}  // namespace quorlane::network
