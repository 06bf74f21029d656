// The Shadowsocks client connections over an opened stream or a connected
// datagram socket to the server.
#pragma once

#include <atomic>

#include "core/common/network/conn.h"
#include "core/common/network/stream_transform.h"
#include "core/protocol/shadowsocks/wire/chunk.h"
#include "core/protocol/shadowsocks/wire/packet.h"
#include "core/protocol/shadowsocks/wire/packet2022.h"

namespace quorlane::shadowsocks {

class SaltFilter;

// What a stream's batched write loop needs of it: one batch of plain data
// turned into bytes at the end of its write buffer.
class BatchWriter {
 public:
  virtual void PutBatch(std::span<const std::byte> batch) = 0;

 protected:
  ~BatchWriter() = default;
};

// One sealed stream in both directions: incoming chunks are opened in
// place, outgoing data is sealed behind this side's own salt. The client
// puts the destination in front of its first write; the server puts
// nothing there.
class StreamConn : public network::WrapperConn,
                   public network::EarlyConn,
                   public network::TransformingConn,
                   private BatchWriter {
 public:
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  // Each buffer through Write, which seals or frames it.
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override {
    return Conn::WriteBuffers(data);
  }
  network::Task<Error> WaitReadable() override;
  bool NeedHandshakeForWrite() const override { return !header_written_.load(std::memory_order_acquire); }
  // Copies over a plain socket may open and seal for the stream; the
  // sealing side only once the first write has put the header out.
  network::StreamTransform* ReadTransform(network::TcpConn*& socket) override;
  network::StreamTransform* WriteTransform(network::TcpConn*& socket) override;

 protected:
  // `request`: the destination the first write carries, or none.
  StreamConn(network::ConnPtr conn, MethodPtr method, network::Socksaddr request,
             std::shared_ptr<SaltFilter> salts = nullptr, bool server = false);
  // Opens the next payload chunk into `pending_`; fails at the end of the
  // stream or on a chunk that does not open.
  network::Task<Error> NextChunk();
  // Opens held chunks into `out`: those that fit go straight there, a
  // larger one is opened in place and its rest kept in `pending_`. 0 when
  // a read must come first. An error after some bytes waits for the next
  // call.
  Result<size_t> OpenHeld(std::span<std::byte> out);
  // Opens into `out` from the caller's sealed bytes `in` (`used` of them
  // taken), after what is held: whole chunks whose payload fits are opened
  // straight from `in`, and only a chunk cut off by the end of `in` (or
  // one too large for `out` when that is a whole output buffer, `fresh`)
  // is copied into `rbuf_`, which the next call completes from its own
  // input first.
  Result<size_t> OpenFrom(std::span<std::byte> in, std::span<std::byte> out, bool fresh, size_t& used);
  // Checks a header the reader opened.
  Error CheckHeader(std::span<const std::byte> header);
  // Copies `bytes` behind what `rbuf_` holds.
  void Hold(std::span<const std::byte> bytes);
  // Room at the end of `rbuf_` for the next read, the held bytes moved to
  // its front first.
  std::span<std::byte> ReadSpace();

  MethodPtr method_;
  bool server_;
  network::Buffer rbuf_;          // sealed bytes read ahead
  std::span<std::byte> pending_;  // opened payload not yet handed out
  // The client's salt: the 2022 edition's response names it.
  std::array<std::byte, kMaxSaltSize> request_salt_{};

 private:
  // Puts the salt and whatever leads the stream into `wbuf_`; the 2022
  // edition's headers take the start of `data` with them.
  Error PutFirst(std::span<const std::byte>& data);
  // Seals one batch (at most kWriteBatch bytes) behind whatever `wbuf_` holds.
  void PutBatch(std::span<const std::byte> data) override;
  network::Task<Error> WriteNone(std::span<const std::byte> data);

  // The incoming direction for a copy: sealed bytes in, plain bytes out.
  class Opener final : public network::StreamTransform {
   public:
    explicit Opener(StreamConn& conn) : conn_(conn) {}
    std::span<std::byte> InputSpace() override { return conn_.ReadSpace(); }
    void Commit(size_t n) override { conn_.rbuf_.Extend(n); }
    Result<Output> Produce(std::span<std::byte> out) override;
    Result<Output> ProduceFrom(std::span<std::byte> in, std::span<std::byte> out, size_t at, size_t& used) override;
    void ReleaseIdle() override;

   private:
    StreamConn& conn_;
  };
  // The outgoing direction for a copy: plain bytes are read into the
  // payload places of whole chunks and sealed there.
  class Sealer final : public network::StreamTransform {
   public:
    explicit Sealer(StreamConn& conn) : conn_(conn) {}
    void ReleaseIdle() override {}
    bool TurnsInPlace() const override { return true; }
    size_t InputParts(std::span<std::byte> out, std::span<iovec> parts) override;
    Output ProduceInPlace(std::span<std::byte> out, size_t n) override;

   private:
    StreamConn& conn_;
  };

  network::Socksaddr request_;
  std::shared_ptr<SaltFilter> salts_;
  std::atomic<bool> header_written_{false};
  AeadCipher sealer_;
  network::Buffer wbuf_;
  ChunkReader reader_;
  Error read_failed_;  // met after bytes that were handed out first
  Opener opener_{*this};
  Sealer sealer_transform_{*this};
};

// The client side of a proxied stream. The salt and the destination leave
// with the first write; the server's stream starts with its own salt.
class ClientConn final : public StreamConn {
 public:
  ClientConn(network::ConnPtr conn, MethodPtr method, network::Socksaddr destination)
      : StreamConn(std::move(conn), std::move(method), std::move(destination)) {}
};

// The server side of an AEAD stream whose salt and first length chunk the
// server has already read and authenticated (`held`, from the salt on).
// Its own salt goes into `salts` so that a client cannot be fed it back.
class ServerConn final : public StreamConn {
 public:
  ServerConn(network::ConnPtr conn, MethodPtr method, network::Buffer held, std::shared_ptr<SaltFilter> salts);
  // Reads the request's destination, which must lie in the first chunk;
  // the rest of that chunk is the start of the payload.
  network::Task<Result<network::Socksaddr>> ReadRequest();
  std::span<const std::byte> RequestSalt() const { return std::span(request_salt_).first(method_->SaltSize()); }
};

// The client side of a stream-cipher stream: the IV and the enciphered
// destination leave with the first write, and the server's stream starts
// with its own IV. Reads decipher in the caller's buffer.
class CipherClientConn final : public network::WrapperConn, public network::EarlyConn, private BatchWriter {
 public:
  CipherClientConn(network::ConnPtr conn, MethodPtr method, network::Socksaddr destination);

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  // Each buffer through Write, which seals or frames it.
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override {
    return Conn::WriteBuffers(data);
  }
  bool NeedHandshakeForWrite() const override { return !header_written_.load(std::memory_order_acquire); }

 private:
  // Enciphers one batch behind whatever `wbuf_` holds.
  void PutBatch(std::span<const std::byte> batch) override;

  MethodPtr method_;
  network::Socksaddr destination_;
  std::atomic<bool> header_written_{false};
  StreamCipher encipher_;
  StreamCipher decipher_;
  network::Buffer wbuf_;
  std::array<std::byte, kMaxSaltSize> iv_{};
  size_t iv_read_ = 0;
};

// Shadowsocks datagrams over a datagram socket connected to the server:
// each one is a fresh salt and the sealed address and payload, or in the
// 2022 edition a datagram of this flow's session.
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
  size_t FrontHeadroom() const { return method_->Is2022() ? Packet2022Headroom(*method_) : PacketHeadroom(*method_); }

 private:
  network::ConnPtr udp_;
  MethodPtr method_;
  std::unique_ptr<ClientSession2022> session_;  // the 2022 edition
  PacketCipher sealer_;
  PacketCipher opener_;
};

}  // namespace quorlane::shadowsocks
