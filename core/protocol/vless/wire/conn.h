// The VLESS connections over an opened stream (plain TCP, TLS or a
// transport stream): the client's stream, whose request header leaves
// with the first write and whose response header is taken from the
// first read, the server's stream, which answers with the first write,
// and plain UDP's datagrams, each after its length on such a stream.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/common/network/buffered_conn.h"
#include "core/common/network/conn.h"
#include "core/protocol/vless/wire/codec.h"

namespace quorlane::vless {

class ClientConn final : public network::WrapperConn, public network::EarlyConn {
 public:
  ClientConn(network::ConnPtr conn, Request request);

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  bool NeedHandshakeForWrite() const override { return !header_written_.load(std::memory_order_acquire); }

 private:
  Request request_;
  std::atomic<bool> header_written_{false};
  bool response_read_ = false;
  std::vector<std::byte> response_;  // a response header cut across reads
};

// The server's side of an accepted request: the response header goes out
// with the first write.
class ServerConn final : public network::WrapperConn {
 public:
  explicit ServerConn(network::ConnPtr conn) : WrapperConn(std::move(conn)) { layer_.writes_through = false; }
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;

 private:
  bool response_written_ = false;
};

// Plain VLESS UDP: the datagrams of one stream, all to and from the
// request's destination.
class PacketConn final : public network::PacketConn, public network::EarlyConn {
 public:
  PacketConn(network::ConnPtr conn, network::Socksaddr destination)
      : conn_(network::BufferedConn::From(std::move(conn))), destination_(std::move(destination)) {}

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  // Every datagram goes to the request's destination.
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  network::Task<Error> WaitReadable() override { return conn_->WaitReadable(); }
  Error Close() override { return conn_->Close(); }
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(network::TimePoint at) override { return conn_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override { return conn_->SetWriteDeadline(at); }
  network::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  bool NeedHandshakeForWrite() const override;

 private:
  std::shared_ptr<network::BufferedConn> conn_;
  network::Socksaddr destination_;
};

// What plain UDP wants in front of a datagram: the longest request header
// (sent with the first one) and the length.
inline constexpr size_t kPacketHeadroom = kMaxRequestLength + kPacketLengthSize;

}  // namespace quorlane::vless
