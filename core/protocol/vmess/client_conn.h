// The VMess client's stream over an opened server connection: the request
// header leaves with the first write, payload is sealed into chunks in one
// write buffer kept for the connection, and reads open the response
// header and then chunks in a read buffer of their own.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/network/conn.h"
#include "core/protocol/vmess/wire/chunk.h"
#include "core/protocol/vmess/wire/header.h"

namespace quorlane::vmess {

// What a client needs to write a request: the user's keys and header form.
struct ClientKeys {
  Key16 cmd_key{};
  std::vector<Uuid> alter_ids;  // empty: the AEAD header
};

class ClientConn final : public network::WrapperConn, public network::EarlyConn {
 public:
  // `transfer`: a stream, or one datagram per chunk (the UDP command).
  ClientConn(network::ConnPtr conn, const ClientKeys& keys, RequestHeader header, uint64_t unix_now,
             Transfer transfer = Transfer::kStream);

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  // Sends the end chunk, then half-closes the server connection.
  Error CloseWrite() override;
  bool NeedHandshakeForWrite() const override { return !header_written_.load(std::memory_order_acquire); }
  // The next whole chunk's payload, valid until the next read; ErrEOF()
  // after the end chunk.
  network::Task<Result<std::span<std::byte>>> ReadChunk();

 private:
  // Makes at least `n` unread bytes wait in the read buffer.
  network::Task<Error> Fill(size_t n);
  network::Task<Error> Send(std::span<const std::byte> data, bool end);

  RequestHeader header_;
  bool aead_;
  std::optional<ChunkSealer> sealer_;
  std::optional<ChunkOpener> opener_;
  std::vector<std::byte> wbuf_;
  size_t header_size_ = 0;
  std::atomic<bool> header_written_{false};
  bool end_written_ = false;

  std::vector<std::byte> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  bool response_read_ = false;
  bool ended_ = false;
  std::span<std::byte> pending_;  // opened payload not yet handed out
};

// Plain VMess UDP: datagrams to one destination, each one a chunk of a
// stream opened with the UDP command.
class ClientPacketConn final : public network::PacketConn, public network::EarlyConn {
 public:
  ClientPacketConn(std::shared_ptr<ClientConn> conn, network::Socksaddr destination)
      : conn_(std::move(conn)), destination_(std::move(destination)) {}
  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  // Every datagram goes to the request's destination, whatever `destination` says.
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  Error Close() override { return conn_->Close(); }
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(network::TimePoint at) override { return conn_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override { return conn_->SetWriteDeadline(at); }
  network::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  bool NeedHandshakeForWrite() const override { return conn_->NeedHandshakeForWrite(); }

 private:
  std::shared_ptr<ClientConn> conn_;
  network::Socksaddr destination_;
};

}  // namespace quorlane::vmess
