/*
 * Carries a stream as sealed chunks: writes are cut, sealed and gathered behind the request
 * header, and reads open chunks in place in `rbuf_`. `rpos_` and `rend_` bound the unread bytes
 * there, `pending_` views opened bytes not yet handed out, and `body_size_` remembers a length
 * whose body is still to be opened. The Opener and Sealer do the same work for a copy that moves
 * the socket's bytes itself, and share this state, so both ways can follow each other on one
 * stream. An error found behind good bytes waits in `deferred_` until those bytes are delivered.
 * The packet class maps each datagram to one chunk.
 */
#include "core/protocol/vmess/chunk_conn.h"

#include <cstring>

#include "core/common/error.h"

namespace quorlane::vmess {
namespace {

// Chunks one write gathers before it goes out: about what a copy reads
// from a socket in one go.
constexpr size_t kChunksPerWrite = 4;
// The most one sealed chunk can take, reserved before sealing.
constexpr size_t kChunkRoom = kMaxChunkPrefix + kMaxChunkPayload + kMaxChunkSuffix;
constexpr size_t kChunkReadBuffer = 2 * (kMaxChunkPrefix + 0xFFFF + kTagSize);

}  // namespace

ChunkConn::ChunkConn(network::ConnPtr conn, ChunkSealer sealer, ChunkOpener opener)
    : WrapperConn(std::move(conn)), sealer_(std::move(sealer)), opener_(std::move(opener)) {
  // Every chunk is sealed or opened here: copies never look through it.
  layer_.reads_through = false;
  layer_.writes_through = false;
  layer_.early = this;
  layer_.kind = network::LayerKind::transforming;
  layer_.transform = this;
  // Four full chunks fit even behind the longest header, so a first write of that size still goes
  // out at once.
  wbuf_.resize(kMaxRequestHeader + kChunksPerWrite * kChunkRoom);
  rbuf_.resize(kChunkReadBuffer);
}

// The caller builds the request header here, at the front of the write buffer. The first Send puts
// its chunks right behind it.
std::span<std::byte> ChunkConn::HeaderRoom() { return std::span(wbuf_.data(), kMaxRequestHeader); }

// Replaces whatever the read buffer holds, so it belongs before the first read. The buffer grows
// if the bytes do not fit.
void ChunkConn::Preload(std::span<const std::byte> bytes) {
  if (bytes.size() > rbuf_.size()) rbuf_.resize(bytes.size());
  if (!bytes.empty()) std::memcpy(rbuf_.data(), bytes.data(), bytes.size());
  rpos_ = 0;
  rend_ = bytes.size();
}

network::Task<Error> ChunkConn::Send(std::span<const boost::asio::const_buffer> data) {
  size_t used = 0;
  if (!header_written_.load(std::memory_order_relaxed)) {
    // A size of zero means that no header was prepared, and without one nothing may be sent.
    if (header_size_ == 0) co_return Error::New("vmess: destination cannot be written");
    used = header_size_;
  }
  // This lambda is a coroutine that captures by reference; it stays valid across the awaits
  // because `flush` lives in Send's own frame. The header counts as written even when the write
  // fails, so it is not sent again.
  auto flush = [&]() -> network::Task<Error> {
    Error err = co_await upstream_->Write(std::span(wbuf_.data(), used));
    used = 0;
    header_written_.store(true, std::memory_order_release);
    co_return err;
  };
  // Without sealing the header goes out alone, and then the caller's buffers pass on uncopied.
  if (sealer_->Raw()) {
    if (used) {
      if (Error err_ = co_await flush()) co_return err_;
    }
    size_t total = 0;
    for (const auto& buffer : data) total += buffer.size();
    if (total == 0) co_return Error{};
    co_return co_await upstream_->WriteBuffers(data);
  }
  // The chunks of all the buffers share the write buffer, which goes out
  // when full and at the end. An empty write seals nothing: an empty
  // chunk would end the stream.
  for (const auto& buffer : data) {
    std::span<const std::byte> rest(static_cast<const std::byte*>(buffer.data()), buffer.size());
    while (!rest.empty()) {
      // Room for a full chunk is required even for a short piece, so SealFrom cannot run past the
      // buffer.
      if (used + kChunkRoom > wbuf_.size()) {
        if (Error err_ = co_await flush()) co_return err_;
      }
      size_t n = std::min(rest.size(), kMaxChunkPayload);
      used += sealer_->SealFrom(rest.data(), std::span(wbuf_.data() + used, kChunkRoom), n);
      rest = rest.subspan(n);
    }
  }
  // A first write without data arrives here with just the header in the buffer, and still sends
  // it.
  if (used) {
    if (Error err_ = co_await flush()) co_return err_;
  }
  co_return Error{};
}

network::Task<Error> ChunkConn::Write(std::span<const std::byte> data) {
  // Lives in the coroutine frame, so the span over it holds until Send is done.
  boost::asio::const_buffer one(data.data(), data.size());
  co_return co_await Send(std::span(&one, 1));
}

network::Task<Error> ChunkConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  co_return co_await Send(data);
}

network::Task<Error> ChunkConn::WaitReadable() {
  // Data, an end or an error held here can be returned while the socket stays quiet, so waiting on
  // the socket could block for nothing.
  if (!pending_.empty() || rend_ > rpos_ || ended_ || deferred_) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

// On success at least `n` unread bytes start at `rpos_`; `n` must not exceed the size of the
// buffer. It may move the buffer's contents, so chunk views handed out earlier must be used up
// first.
network::Task<Error> ChunkConn::Fill(size_t n) {
  if (rend_ - rpos_ >= n) co_return Error{};
  // In a buffer of 100 with `rpos_` at 80, a need of 30 would reach 110, so the unread bytes move
  // to the front. After this each read below has space.
  if (rpos_ + n > rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < n) {
    // Asks for all the space left, not just for `n`, so following chunks often arrive with the
    // same read.
    auto got = co_await upstream_->Read(std::span(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (!got) co_return got.error();
    rend_ += *got;
  }
  co_return Error{};
}

// The span returned points into `rbuf_` and holds only until the buffer is next filled or moved.
network::Task<Result<std::span<std::byte>>> ChunkConn::ReadChunk() {
  if (!peer_header_read_) {
    for (;;) {
      auto read = OpenPeerHeader(std::span(rbuf_.data() + rpos_, rend_ - rpos_));
      if (!read) co_return read.error();
      if (*read) {
        rpos_ += **read;
        break;
      }
      // Asking for one byte more than is held forces a read, after which the header is tried again
      // from its start.
      if (Error err_ = co_await Fill(rend_ - rpos_ + 1)) co_return err_;
    }
    peer_header_read_ = true;
  }
  // Without chunks, bytes left behind the peer's header are handed out first, and then whatever
  // one read brings.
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
  for (;;) {
    auto next = OpenBuffered();
    if (!next) co_return next.error();
    if (*next) co_return **next;
    // Waits for what is missing now: the body if its length is known, else the length field.
    if (Error err_ = co_await Fill(body_size_ ? *body_size_ : opener_->SizeField())) co_return err_;
  }
}

// Opens the next chunk without waiting. An empty optional means that more bytes are needed, and
// the end chunk gives ErrEOF with `ended_` set.
Result<std::optional<std::span<std::byte>>> ChunkConn::OpenBuffered() {
  if (!body_size_) {
    size_t field = opener_->SizeField();
    if (rend_ - rpos_ < field) return std::optional<std::span<std::byte>>();
    auto size = opener_->OpenSize(std::span(rbuf_.data() + rpos_, field));
    if (!size) return size.error();
    rpos_ += field;
    // The field is consumed and its value kept, so it is not opened twice. With a 2-byte field, a
    // body of 100 and 60 bytes held, this call takes the 2 and returns empty; the next one starts
    // at the body.
    body_size_ = *size;
  }
  size_t size = *body_size_;
  if (rend_ - rpos_ < size) return std::optional<std::span<std::byte>>();
  auto body = opener_->OpenBody(std::span(rbuf_.data() + rpos_, size));
  if (!body) return body.error();
  rpos_ += size;
  body_size_.reset();
  if (body->empty()) {
    ended_ = true;
    return ErrEOF();
  }
  return std::optional<std::span<std::byte>>(*body);
}

network::Task<Result<size_t>> ChunkConn::Read(std::span<std::byte> out) {
  if (pending_.empty()) {
    // Kept in place, so later reads get the same error again.
    if (deferred_) co_return deferred_;
    auto chunk = co_await ReadChunk();
    if (!chunk) co_return chunk.error();
    pending_ = *chunk;
  }
  size_t n = 0;
  for (;;) {
    size_t take = std::min(out.size() - n, pending_.size());
    std::memcpy(out.data() + n, pending_.data(), take);
    pending_ = pending_.subspan(take);
    n += take;
    // Chunks that are here already go out with this read, so the writer
    // behind it sends several at once.
    if (n == out.size() || !pending_.empty() || ended_ || opener_->Raw()) break;
    auto next = OpenBuffered();
    if (!next) {
      // This read still returns the bytes it has and the next one the error. The end needs no
      // note, since ReadChunk answers from `ended_`.
      if (!ended_) deferred_ = next.error();
      break;
    }
    if (!*next) break;
    pending_ = **next;
  }
  co_return n;
}

network::StreamTransform* ChunkConn::ReadTransform(network::TcpConn*& socket) {
  if (!peer_header_read_) {
    // A peer that sends no header, or whose header is here already.
    auto read = OpenPeerHeader(std::span(rbuf_.data() + rpos_, rend_ - rpos_));
    // A header that is cut short or bad stays unconsumed; an ordinary read then goes on with it or
    // reports the error.
    if (!read || !*read) return nullptr;
    rpos_ += **read;
    peer_header_read_ = true;
  }
  if (opener_->Raw() || deferred_) return nullptr;
  socket = network::PlainSocketBelow(*upstream_);
  return socket ? &opener_transform_ : nullptr;
}

network::StreamTransform* ChunkConn::WriteTransform(network::TcpConn*& socket) {
  // The sealer only makes chunks, so the request header must have left through Send before a copy
  // may write to the socket itself.
  if (NeedHandshakeForWrite() || sealer_->Raw()) return nullptr;
  socket = network::PlainSocketBelow(*upstream_);
  return socket ? &sealer_transform_ : nullptr;
}

std::span<std::byte> ChunkConn::Opener::InputSpace() {
  // Only asked once everything held is handed out: the unread part of a
  // chunk moves to the front when the room behind it runs short.
  ChunkConn& c = conn_;
  if (c.rpos_ == c.rend_) {
    c.rpos_ = c.rend_ = 0;
  } else if (c.rbuf_.size() - c.rend_ < kChunkRoom) {
    std::memmove(c.rbuf_.data(), c.rbuf_.data() + c.rpos_, c.rend_ - c.rpos_);
    c.rend_ -= c.rpos_;
    c.rpos_ = 0;
  }
  return std::span(c.rbuf_).subspan(c.rend_);
}

// The counterpart of Read for a copy: it hands out what the buffer can give and never waits, so
// zero bytes means more input is needed.
Result<network::StreamTransform::Output> ChunkConn::Opener::Produce(std::span<std::byte> out) {
  ChunkConn& c = conn_;
  size_t put = 0;
  for (;;) {
    size_t take = std::min(out.size() - put, c.pending_.size());
    // Nothing may be pending at all, and an empty span's data may be null,
    // which memcpy must not be given.
    if (take > 0) std::memcpy(out.data() + put, c.pending_.data(), take);
    c.pending_ = c.pending_.subspan(take);
    put += take;
    if (put == out.size() || !c.pending_.empty() || c.ended_) break;
    if (c.deferred_) {
      // Returned only when no bytes precede it; otherwise the output goes first.
      if (put == 0) return c.deferred_;
      break;
    }
    auto next = c.OpenBuffered();
    if (!next) {
      if (c.ended_) break;
      if (put == 0) return next.error();
      c.deferred_ = next.error();
      break;
    }
    if (!*next) break;
    c.pending_ = **next;
  }
  // Bytes behind the end chunk are not the stream's.
  if (c.ended_ && c.pending_.empty()) c.rpos_ = c.rend_ = 0;
  return Output{put, put};
}

// Opens from `in` to `out` from offset `at` on and reports in `used` how much of `in` was taken.
// What the read buffer began is finished first; after that chunks skip that buffer, which saves a
// copy.
Result<network::StreamTransform::Output> ChunkConn::Opener::ProduceFrom(std::span<std::byte> in,
                                                                         std::span<std::byte> out, size_t at,
                                                                         size_t& used) {
  ChunkConn& c = conn_;
  used = 0;
  if (at == out.size()) return Output{};
  // Opened bytes, or a chunk begun in the read buffer, come first.
  for (;;) {
    auto held = Produce(out.subspan(at));
    if (!held || held->bytes > 0 || c.ended_) return held;
    if (c.rpos_ == c.rend_) break;
    if (in.size() == used) return Output{};
    // Only what completes the length field or the body is copied aside.
    const size_t have = c.rend_ - c.rpos_;
    const size_t want = c.body_size_ ? *c.body_size_ : c.opener_->SizeField();
    auto space = InputSpace();
    // For a body of 1000 with 600 held, 400 bytes are copied and the chunks behind it open
    // directly. When only the length field was cut, completing it empties the buffer, and the body
    // itself opens from `in`.
    const size_t n = std::min({want > have ? want - have : size_t{1}, in.size() - used, space.size()});
    std::memcpy(space.data(), in.data() + used, n);
    Commit(n);
    used += n;
  }
  // Whole chunks open straight from `in` into `out`; one cut off by the
  // end of `in` goes to the read buffer.
  ChunkOpener& opener = *c.opener_;
  size_t put = 0;
  bool aside = false;  // the rest of `in` goes to the read buffer
  Error failed;
  while (!c.ended_) {
    std::span<std::byte> rest = in.subspan(used);
    if (!c.body_size_) {
      if (rest.size() < opener.SizeField()) {
        aside = true;
        break;
      }
      auto size = opener.OpenSize(rest.first(opener.SizeField()));
      if (!size) {
        failed = size.error();
        break;
      }
      // Kept in the connection, so if the loop stops here the next call goes on with the body.
      c.body_size_ = *size;
      used += opener.SizeField();
      continue;
    }
    const size_t size = *c.body_size_;
    const size_t room = out.size() - at - put;
    // A payload larger than all the room there is opens in the read
    // buffer and goes out in parts.
    if (rest.size() < size || (opener.PayloadSize(size) > room && put == 0 && at == 0)) {
      aside = true;
      break;
    }
    // Output is there already, so the chunk stays in `in` for the next call, when there may be
    // room for it whole.
    if (opener.PayloadSize(size) > room) break;
    auto body = opener.OpenBodyInto(rest.first(size), out.data() + at + put);
    if (!body) {
      failed = body.error();
      break;
    }
    used += size;
    c.body_size_.reset();
    if (body->empty()) c.ended_ = true;
    put += body->size();
  }
  if (failed) {
    // Chunks opened before the failure are delivered now, and the error follows with the next
    // call.
    if (put == 0) return failed;
    c.deferred_ = std::move(failed);
  } else if (aside && used < in.size()) {
    auto space = InputSpace();
    // What does not fit stays with the caller, who sees it from `used`.
    const size_t n = std::min(space.size(), in.size() - used);
    std::memcpy(space.data(), in.data() + used, n);
    Commit(n);
    used += n;
  }
  return Output{put, put};
}

std::span<std::byte> ChunkConn::Sealer::InputSpace() {
  // The plaintext buffer is taken on first use, and again after ReleaseIdle gave it back.
  if (!plain_) plain_ = network::Buffer::Get(network::kLargeBufferSize);
  if (plain_.IsEmpty()) plain_.Reset();
  return plain_.FreeSpace();
}

network::StreamTransform::Output ChunkConn::Sealer::SealInto(std::span<const std::byte> in, std::span<std::byte> out,
                                                             size_t at, size_t& used) {
  ChunkSealer& sealer = *conn_.sealer_;
  const size_t start = at;
  used = 0;
  while (used < in.size()) {
    size_t n = std::min(in.size() - used, kMaxChunkPayload);
    size_t room = out.size() - at;
    if (room < sealer.PayloadOffset() + n + kMaxChunkSuffix) {
      // A short piece fills the room that is left.
      if (room <= sealer.PayloadOffset() + kMaxChunkSuffix) break;
      n = room - sealer.PayloadOffset() - kMaxChunkSuffix;
    }
    at += sealer.SealFrom(in.data() + used, out.subspan(at), n);
    used += n;
  }
  return Output{at - start, used};
}

Result<network::StreamTransform::Output> ChunkConn::Sealer::Produce(std::span<std::byte> out) {
  if (!plain_ || plain_.IsEmpty()) return Output{};
  size_t used = 0;
  Output put = SealInto(plain_.Bytes(), out, 0, used);
  // What found no room in `out` stays in the buffer for the next call.
  plain_.Advance(used);
  return put;
}

Result<network::StreamTransform::Output> ChunkConn::Sealer::ProduceFrom(std::span<std::byte> in,
                                                                         std::span<std::byte> out, size_t at,
                                                                         size_t& used) {
  used = 0;
  size_t held = 0;
  Output put;
  // Plaintext held from before must leave ahead of `in` to keep the order. If it does not all fit,
  // `in` is left untouched with `used` at 0.
  if (plain_ && !plain_.IsEmpty()) {
    put = SealInto(plain_.Bytes(), out, at, held);
    plain_.Advance(held);
    if (!plain_.IsEmpty()) return put;
  }
  Output more = SealInto(in, out, at + put.bytes, used);
  return Output{put.bytes + more.bytes, put.plain + more.plain};
}

void ChunkConn::Sealer::ReleaseIdle() {
  if (plain_ && plain_.IsEmpty()) plain_.Release();
}

network::Task<Result<network::Socksaddr>> ChunkPacketConn::ReadPacket(network::Buffer& buffer) {
  auto chunk = co_await conn_->ReadChunk();
  if (!chunk) co_return chunk.error();
  auto space = buffer.FreeSpace();
  // The chunk is consumed by then, so the next call starts with the following datagram.
  if (chunk->size() > space.size()) co_return Error::New("vmess: datagram larger than the buffer");
  std::memcpy(space.data(), chunk->data(), chunk->size());
  buffer.Extend(chunk->size());
  co_return destination_;
}

network::Task<Error> ChunkPacketConn::WritePacket(network::Buffer& buffer, const network::Socksaddr&) {
  // Send would cut a larger datagram into several chunks, which the reader would take for several
  // datagrams.
  if (buffer.Len() > kMaxChunkPayload) co_return Error::New("vmess: datagram too large");
  Error err = co_await conn_->Write(buffer.Bytes());
  buffer.Release();
  co_return err;
}

}  // namespace quorlane::vmess
