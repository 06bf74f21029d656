// The Trojan client connections and datagram framing over an opened
// stream (plain TCP, TLS or a transport stream).
#pragma once

#include <atomic>
#include <memory>

#include "core/common/network/buffered_conn.h"
#include "core/common/network/conn.h"
#include "core/protocol/trojan/wire/codec.h"

namespace quorlane::trojan {

// Writes the stream request with `payload` behind it in one write.
network::Task<Error> ClientHandshake(network::Conn& conn, const KeyBytes& key, const network::Socksaddr& destination,
                                     std::span<const std::byte> payload);
// The UDP request with the first datagram in `payload`: built in the
// buffer's headroom and sent in one write when there is room, else the
// header goes first in a write of its own.
network::Task<Error> ClientHandshakePacket(network::Conn& conn, const KeyBytes& key,
                                           const network::Socksaddr& destination, network::Buffer& payload);
// Reads the address field at the front of the stream.
network::Task<Result<network::Socksaddr>> ReadAddress(network::BufferedConn& conn);
// Reads one datagram frame, appending its payload to `buffer`; returns the
// frame's address.
network::Task<Result<network::Socksaddr>> ReadPacket(network::BufferedConn& conn, network::Buffer& buffer);
// Writes one datagram frame carrying the bytes of `buffer`, with its header
// in the buffer's headroom when there is room.
network::Task<Error> WritePacket(network::Conn& conn, network::Buffer& buffer, const network::Socksaddr& address);

// The client side of a proxied stream: the request leaves with the first
// write; the server answers with the destination's bytes only, so reads
// pass straight through.
class ClientConn final : public network::WrapperConn, public network::EarlyConn {
 public:
  ClientConn(network::ConnPtr conn, const KeyBytes& key, network::Socksaddr destination)
      : WrapperConn(std::move(conn)), key_(key), destination_(std::move(destination)) {
    // Copies go past the layer once the request is out.
    layer_.reads_through = false;
    layer_.writes_through = false;
    layer_.early = this;
  }

  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  bool NeedHandshakeForWrite() const override { return !header_written_.load(std::memory_order_acquire); }
  size_t FrontHeadroom() const { return NeedHandshakeForWrite() ? kClientConnHeadroom : 0; }

 private:
  KeyBytes key_;
  network::Socksaddr destination_;
  std::atomic<bool> header_written_{false};
};

// The datagrams of a Trojan stream as a packet connection. Reads go through
// a read-ahead buffer so that small frames cost one system call for many.
class StreamPacketConn : public network::PacketConn {
 public:
  explicit StreamPacketConn(network::ConnPtr conn) : conn_(network::BufferedConn::From(std::move(conn))) {}

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override {
    return trojan::ReadPacket(*conn_, buffer);
  }
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override {
    return trojan::WritePacket(*conn_, buffer, destination);
  }
  network::Task<Error> WaitReadable() override { return conn_->WaitReadable(); }
  Error Close() override { return conn_->Close(); }
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(network::TimePoint at) override { return conn_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override { return conn_->SetWriteDeadline(at); }
  network::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  virtual size_t FrontHeadroom() const { return kPacketFrameHeadroom; }
  network::Conn& Stream() const { return *conn_; }

 protected:
  std::shared_ptr<network::BufferedConn> conn_;
};

// The server side of a UDP request.
using PacketConn = StreamPacketConn;

// The client side of a proxied UDP flow over one stream: the first
// datagram carries the UDP request. A packet connection has one writer at
// a time, so the request is sent exactly once without a lock.
class ClientPacketConn final : public StreamPacketConn, public network::EarlyConn {
 public:
  ClientPacketConn(network::ConnPtr conn, const KeyBytes& key) : StreamPacketConn(std::move(conn)), key_(key) {
    layer_.early = this;
  }

  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  bool NeedHandshakeForWrite() const override { return !header_written_.load(std::memory_order_acquire); }
  size_t FrontHeadroom() const override {
    return NeedHandshakeForWrite() ? kClientPacketHeadroom : kPacketFrameHeadroom;
  }

 private:
  KeyBytes key_;
  std::atomic<bool> header_written_{false};
};

}  // namespace quorlane::trojan
