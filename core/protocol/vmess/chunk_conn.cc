#include "core/protocol/vmess/chunk_conn.h"

#include <cstring>

#include "core/common/error.h"

namespace quorlane::vmess {
namespace {

// Chunks one write gathers before it goes out.
constexpr size_t kChunksPerWrite = 4;
constexpr size_t kChunkRoom = kMaxChunkPrefix + kMaxChunkPayload + kMaxChunkSuffix;
constexpr size_t kChunkReadBuffer = 2 * (kMaxChunkPrefix + 0xFFFF + kTagSize);

}  // namespace

ChunkConn::ChunkConn(network::ConnPtr conn, ChunkSealer sealer, ChunkOpener opener)
    : WrapperConn(std::move(conn)), sealer_(std::move(sealer)), opener_(std::move(opener)) {
  // Every chunk is sealed or opened here: copies never look through it.
  layer_.reads_through = false;
  layer_.writes_through = false;
  layer_.early = this;
  wbuf_.resize(kMaxRequestHeader + kChunksPerWrite * kChunkRoom);
  rbuf_.resize(kChunkReadBuffer);
}

std::span<std::byte> ChunkConn::HeaderRoom() { return std::span(wbuf_.data(), kMaxRequestHeader); }

void ChunkConn::Preload(std::span<const std::byte> bytes) {
  if (bytes.size() > rbuf_.size()) rbuf_.resize(bytes.size());
  std::memcpy(rbuf_.data(), bytes.data(), bytes.size());
  rpos_ = 0;
  rend_ = bytes.size();
}

network::Task<Error> ChunkConn::Send(std::span<const std::byte> data) {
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
  // An empty write seals nothing: an empty chunk would end the stream.
  while (!data.empty()) {
    if (used + kChunkRoom > wbuf_.size()) {
      if (Error err_ = co_await flush()) co_return err_;
    }
    size_t n = std::min(data.size(), kMaxChunkPayload);
    std::memcpy(wbuf_.data() + used + sealer_->PayloadOffset(), data.data(), n);
    used += sealer_->Seal(std::span(wbuf_.data() + used, kChunkRoom), n);
    data = data.subspan(n);
  }
  if (used) {
    if (Error err_ = co_await flush()) co_return err_;
  }
  co_return Error{};
}

network::Task<Error> ChunkConn::Write(std::span<const std::byte> data) { co_return co_await Send(data); }

network::Task<Error> ChunkConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  for (const auto& b : data)
    if (Error err_ = (co_await Send(std::span(static_cast<const std::byte*>(b.data()), b.size())))) co_return err_;
  co_return Error{};
}

network::Task<Error> ChunkConn::WaitReadable() {
  if (!pending_.empty() || rend_ > rpos_ || ended_) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

network::Task<Error> ChunkConn::Fill(size_t n) {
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

network::Task<Result<std::span<std::byte>>> ChunkConn::ReadChunk() {
  if (!peer_header_read_) {
    for (;;) {
      auto read = OpenPeerHeader(std::span(rbuf_.data() + rpos_, rend_ - rpos_));
      if (!read) co_return read.error();
      if (*read) {
        rpos_ += **read;
        break;
      }
      if (Error err_ = co_await Fill(rend_ - rpos_ + 1)) co_return err_;
    }
    peer_header_read_ = true;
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

network::Task<Result<size_t>> ChunkConn::Read(std::span<std::byte> out) {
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

network::Task<Result<network::Socksaddr>> ChunkPacketConn::ReadPacket(network::Buffer& buffer) {
  auto chunk = co_await conn_->ReadChunk();
  if (!chunk) co_return chunk.error();
  auto space = buffer.FreeSpace();
  if (chunk->size() > space.size()) co_return Error::New("vmess: datagram larger than the buffer");
  std::memcpy(space.data(), chunk->data(), chunk->size());
  buffer.Extend(chunk->size());
  co_return destination_;
}

network::Task<Error> ChunkPacketConn::WritePacket(network::Buffer& buffer, const network::Socksaddr&) {
  if (buffer.Len() > kMaxChunkPayload) co_return Error::New("vmess: datagram too large");
  Error err = co_await conn_->Write(buffer.Bytes());
  buffer.Release();
  co_return err;
}

}  // namespace quorlane::vmess
