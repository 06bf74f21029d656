// The Shadowsocks client connections over an opened stream or a connected
// datagram socket to the server.
#pragma once

#include <atomic>

#include "core/common/network/conn.h"
#include "core/transport/shadowsocks/chunk.h"

namespace quorlane::shadowsocks {

// The client side of a proxied stream. The salt and the destination leave
// with the first write; the server's stream starts with its own salt.
class ClientConn final : public network::WrapperConn, public network::EarlyConn {
 public:
  ClientConn(network::ConnPtr conn, MethodPtr method, network::Socksaddr destination);

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  network::Task<Error> WaitReadable() override;
  bool NeedHandshakeForWrite() const override { return !header_written_.load(std::memory_order_acquire); }
  // Only "none" leaves the bytes as they are once the header is out.
  bool ReaderReplaceable() const override { return method_->IsNone(); }
  bool WriterReplaceable() const override { return method_->IsNone() && !NeedHandshakeForWrite(); }

 private:
  // Seals one batch (at most kWriteBatch bytes) behind whatever `wbuf_` holds.
  void SealBatch(std::span<const std::byte> data);
  network::Task<Error> WriteNone(std::span<const std::byte> data);

  MethodPtr method_;
  network::Socksaddr destination_;
  std::atomic<bool> header_written_{false};
  AeadCipher sealer_;
  network::Buffer wbuf_;
  ChunkReader reader_;
  network::Buffer rbuf_;            // sealed bytes read ahead
  std::span<std::byte> pending_;    // opened payload not yet handed out
};

// Shadowsocks datagrams over a datagram socket connected to the server:
// each one is a fresh salt and the sealed address and payload.
class ClientPacketConn final : public network::PacketConn {
 public:
  ClientPacketConn(network::ConnPtr udp, MethodPtr method);

  // Datagrams that do not open or parse are dropped, not reported: anyone
  // can send one to the socket.
  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  network::Task<Error> WaitReadable() override { return udp_->WaitReadable(); }
  Error Close() override { return udp_->Close(); }
  network::Socksaddr LocalAddr() const override { return udp_->LocalAddr(); }
  Error SetReadDeadline(network::TimePoint at) override { return udp_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override { return udp_->SetWriteDeadline(at); }
  network::Executor GetExecutor() const override { return udp_->GetExecutor(); }
  // What a writer leaves in front of its payload for the header to go in place.
  size_t FrontHeadroom() const;

 private:
  network::ConnPtr udp_;
  MethodPtr method_;
  AeadCipher sealer_;
  AeadCipher opener_;
  network::Buffer scratch_;  // for writers that left too little room
};

// Opens one datagram in place: on success `buffer` holds just the payload
// and the source address comes back; a datagram that does not open or parse
// fails. Used by the packet connection and the fuzz target.
Result<network::Socksaddr> OpenPacket(const Method& method, AeadCipher& opener, network::Buffer& buffer);

}  // namespace quorlane::shadowsocks
