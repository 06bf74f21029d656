#include "core/protocol/vmess/client_conn.h"

#include <openssl/rand.h>

#include <cstring>

#include "core/common/error.h"

namespace quorlane::vmess {
namespace {

// Chunks one write gathers before it goes out.
constexpr size_t kChunksPerWrite = 4;
constexpr size_t kChunkRoom = kMaxChunkPrefix + kMaxChunkPayload + kMaxChunkSuffix;
constexpr size_t kReadBuffer = 2 * (kMaxChunkPrefix + 0xFFFF + kTagSize);

}  // namespace

ClientConn::ClientConn(network::ConnPtr conn, const ClientKeys& keys, RequestHeader header, uint64_t unix_now,
                       Transfer transfer)
    : WrapperConn(std::move(conn)), header_(std::move(header)), aead_(keys.alter_ids.empty()) {
  // Every chunk is sealed or opened here: copies never look through it.
  layer_.reads_through = false;
  layer_.writes_through = false;
  layer_.early = this;
  // Codecs for the header's own options; its securities are ones we chose.
  sealer_.emplace(ChunkSealer::New(RequestChunkParams(header_, transfer)).value());
  opener_.emplace(ChunkOpener::New(ResponseChunkParams(header_, aead_, transfer)).value());
  wbuf_.resize(kMaxRequestHeader + kChunksPerWrite * kChunkRoom);
  auto entropy = RandomEntropy();
  if (aead_) {
    header_size_ = SealAeadRequest(header_, keys.cmd_key, unix_now, entropy, wbuf_);
  } else {
    std::byte pick[1];
    RAND_bytes(reinterpret_cast<unsigned char*>(pick), 1);
    const Uuid& id = keys.alter_ids[static_cast<uint8_t>(pick[0]) % keys.alter_ids.size()];
    // The legacy auth's time is drawn from the 30 s around now.
    RAND_bytes(reinterpret_cast<unsigned char*>(pick), 1);
    uint64_t t = unix_now - 30 + static_cast<uint8_t>(pick[0]) % 61;
    header_size_ = SealLegacyRequest(header_, id, keys.cmd_key, t, entropy, wbuf_);
  }
  rbuf_.resize(kReadBuffer);
}

network::Task<Error> ClientConn::Send(std::span<const std::byte> data, bool end) {
  size_t used = 0;
  if (!header_written_.load(std::memory_order_relaxed)) {
    if (header_size_ == 0) co_return Error::New("vmess: destination cannot be written");
    used = header_size_;
  }
  auto flush = [&]() -> network::Task<Error> {
    Error err = co_await upstream_->Write(std::span(wbuf_.data(), used));
    used = 0;
    header_written_.store(true, std::memory_order_release);
    co_return err;
  };
  if (sealer_->Raw()) {
    if (used) {
      if (Error err_ = co_await flush()) co_return err_;
    }
    if (!data.empty()) {
      if (Error err_ = co_await upstream_->Write(data)) co_return err_;
    }
    co_return Error{};
  }
  do {
    if (used + kChunkRoom > wbuf_.size()) {
      if (Error err_ = co_await flush()) co_return err_;
    }
    size_t n = std::min(data.size(), kMaxChunkPayload);
    if (n == 0 && !end) break;
    std::memcpy(wbuf_.data() + used + sealer_->SizeField(), data.data(), n);
    used += sealer_->Seal(std::span(wbuf_.data() + used, kChunkRoom), n);
    data = data.subspan(n);
    if (n == 0) break;  // the end chunk
  } while (!data.empty() || end);
  if (used) {
    if (Error err_ = co_await flush()) co_return err_;
  }
  co_return Error{};
}

network::Task<Error> ClientConn::Write(std::span<const std::byte> data) { co_return co_await Send(data, false); }

network::Task<Error> ClientConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  for (const auto& b : data)
    if (Error err_ = (co_await Send(std::span(static_cast<const std::byte*>(b.data()), b.size()), false))) co_return err_;
  co_return Error{};
}

Error ClientConn::CloseWrite() {
  // A half-close ends the request; the server reads it as the end too.
  return upstream_->CloseWrite();
}

network::Task<Error> ClientConn::Fill(size_t n) {
  if (rend_ - rpos_ >= n) co_return Error{};
  if (rpos_ + n > rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < n) {
    auto got = co_await upstream_->Read(std::span(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (!got) co_return got.error();
    rend_ += *got;
  }
  co_return Error{};
}

network::Task<Result<std::span<std::byte>>> ClientConn::ReadChunk() {
  if (!response_read_) {
    for (;;) {
      auto read = OpenResponse(header_, aead_, std::span(rbuf_.data() + rpos_, rend_ - rpos_));
      if (!read) co_return read.error();
      if (*read) {
        rpos_ += **read;
        break;
      }
      if (Error err_ = co_await Fill(rend_ - rpos_ + 1)) co_return err_;
    }
    response_read_ = true;
  }
  if (opener_->Raw()) {
    if (rend_ == rpos_) {
      rpos_ = rend_ = 0;
      auto got = co_await upstream_->Read(std::span(rbuf_));
      if (!got) co_return got.error();
      rend_ = *got;
    }
    std::span<std::byte> out(rbuf_.data() + rpos_, rend_ - rpos_);
    rpos_ = rend_;
    co_return out;
  }
  if (ended_) co_return ErrEOF();
  if (Error err_ = co_await Fill(opener_->SizeField())) co_return err_;
  auto size = opener_->OpenSize(std::span(rbuf_.data() + rpos_, opener_->SizeField()));
  if (!size) co_return size.error();
  rpos_ += opener_->SizeField();
  if (Error err_ = co_await Fill(*size)) co_return err_;
  auto body = opener_->OpenBody(std::span(rbuf_.data() + rpos_, *size));
  if (!body) co_return body.error();
  rpos_ += *size;
  if (body->empty()) {
    ended_ = true;
    co_return ErrEOF();
  }
  co_return *body;
}

network::Task<Result<size_t>> ClientConn::Read(std::span<std::byte> out) {
  if (pending_.empty()) {
    auto chunk = co_await ReadChunk();
    if (!chunk) co_return chunk.error();
    pending_ = *chunk;
  }
  size_t n = std::min(out.size(), pending_.size());
  std::memcpy(out.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  co_return n;
}

network::Task<Result<network::Socksaddr>> ClientPacketConn::ReadPacket(network::Buffer& buffer) {
  auto chunk = co_await conn_->ReadChunk();
  if (!chunk) co_return chunk.error();
  auto space = buffer.FreeSpace();
  if (chunk->size() > space.size()) co_return Error::New("vmess: datagram larger than the buffer");
  std::memcpy(space.data(), chunk->data(), chunk->size());
  buffer.Extend(chunk->size());
  co_return destination_;
}

network::Task<Error> ClientPacketConn::WritePacket(network::Buffer& buffer, const network::Socksaddr&) {
  if (buffer.Len() > kMaxChunkPayload) co_return Error::New("vmess: datagram too large");
  Error err = co_await conn_->Write(buffer.Bytes());
  buffer.Release();
  co_return err;
}

}  // namespace quorlane::vmess
