// A VMess chunk stream over an opened connection, the part both ends
// share: the side's own header leaves with the first write, payload is
// sealed into chunks in one write buffer kept for the connection, and
// reads open the peer's header (when it sends one) and then chunks in a
// read buffer of their own.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/network/buffer.h"
#include "core/common/network/conn.h"
#include "core/common/network/stream_transform.h"
#include "core/protocol/vmess/wire/chunk.h"

namespace quorlane::vmess {

class ChunkConn : public network::WrapperConn, public network::EarlyConn, public network::TransformingConn {
 public:
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  // Opened bytes already here are readable without waiting on the socket.
  network::Task<Error> WaitReadable() override;
  bool NeedHandshakeForWrite() const override { return !header_written_.load(std::memory_order_acquire); }
  // The next whole chunk's payload, valid until the next read; ErrEOF()
  // after the end chunk.
  network::Task<Result<std::span<std::byte>>> ReadChunk();
  // Copies over a plain socket may open and seal for the stream: reading
  // once the peer's header is in, writing once ours is out.
  network::StreamTransform* ReadTransform(network::TcpConn*& socket) override;
  network::StreamTransform* WriteTransform(network::TcpConn*& socket) override;

 protected:
  ChunkConn(network::ConnPtr conn, ChunkSealer sealer, ChunkOpener opener);
  // Where the side's header is put before the first write, and its length.
  std::span<std::byte> HeaderRoom();
  void SetHeaderSize(size_t n) { header_size_ = n; }
  // Bytes that came in behind the peer's header, read before the connection.
  void Preload(std::span<const std::byte> bytes);
  // Reads the peer's header at the front of `in`: its length once whole,
  // nothing while short. A side whose peer sends none keeps the default.
  virtual Result<std::optional<size_t>> OpenPeerHeader(std::span<const std::byte>) { return std::optional<size_t>(0); }

 private:
  // Makes at least `n` unread bytes wait in the read buffer.
  network::Task<Error> Fill(size_t n);
  // Opens the next chunk when the read buffer holds it whole: its
  // payload; nothing while bytes are missing (a length already opened is
  // kept for the next call).
  Result<std::optional<std::span<std::byte>>> OpenBuffered();
  network::Task<Error> Send(std::span<const boost::asio::const_buffer> data);

  std::optional<ChunkSealer> sealer_;
  std::optional<ChunkOpener> opener_;
  std::vector<std::byte> wbuf_;
  size_t header_size_ = 0;
  std::atomic<bool> header_written_{false};

  std::vector<std::byte> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  bool peer_header_read_ = false;
  bool ended_ = false;
  std::optional<size_t> body_size_;  // the next chunk's length, once opened
  Error deferred_;                   // met while a read went on past its first chunk
  std::span<std::byte> pending_;     // opened payload not yet handed out

  // The incoming direction for a copy: chunks in, payload out.
  class Opener final : public network::StreamTransform {
   public:
    explicit Opener(ChunkConn& conn) : conn_(conn) {}
    std::span<std::byte> InputSpace() override;
    void Commit(size_t n) override { conn_.rend_ += n; }
    Result<Output> Produce(std::span<std::byte> out) override;
    // Opens whole chunks straight from the caller's bytes into `out`.
    Result<Output> ProduceFrom(std::span<std::byte> in, std::span<std::byte> out, size_t at, size_t& used) override;
    bool Ended() const override { return conn_.ended_ && conn_.pending_.empty(); }
    void ReleaseIdle() override {}

   private:
    ChunkConn& conn_;
  };
  // The outgoing direction for a copy: payload in, chunks out.
  class Sealer final : public network::StreamTransform {
   public:
    explicit Sealer(ChunkConn& conn) : conn_(conn) {}
    std::span<std::byte> InputSpace() override;
    void Commit(size_t n) override { plain_.Extend(n); }
    Result<Output> Produce(std::span<std::byte> out) override;
    // Seals straight from the caller's bytes, after what is held.
    Result<Output> ProduceFrom(std::span<std::byte> in, std::span<std::byte> out, size_t at, size_t& used) override;
    void ReleaseIdle() override;

   private:
    // Seals pieces of `in` into `out` behind `at` while they fit.
    Output SealInto(std::span<const std::byte> in, std::span<std::byte> out, size_t at, size_t& used);
    ChunkConn& conn_;
    network::Buffer plain_;
  };
  Opener opener_transform_{*this};
  Sealer sealer_transform_{*this};
};

// Datagrams to one destination, each one a chunk of a stream opened with
// the UDP command; both ends read and write them alike.
class ChunkPacketConn final : public network::PacketConn, public network::EarlyConn {
 public:
  ChunkPacketConn(std::shared_ptr<ChunkConn> conn, network::Socksaddr destination)
      : conn_(std::move(conn)), destination_(std::move(destination)) {}
  // Every datagram read is from the request's destination.
  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  // Every datagram goes to the peer of the stream, whatever `destination` says.
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  network::Task<Error> WaitReadable() override { return conn_->WaitReadable(); }
  Error Close() override { return conn_->Close(); }
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(network::TimePoint at) override { return conn_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override { return conn_->SetWriteDeadline(at); }
  network::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  bool NeedHandshakeForWrite() const override { return conn_->NeedHandshakeForWrite(); }

 private:
  std::shared_ptr<ChunkConn> conn_;
  network::Socksaddr destination_;
};

}  // namespace quorlane::vmess
