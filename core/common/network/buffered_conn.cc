/*
 * Serves handshake parsers from a read-ahead buffer that ReadMore fills with one upstream read at
 * a time. The parsing calls consume from it, and Read drains it before turning to the upstream.
 * Whenever bytes arrive or leave, reads_through is published again, so copies bypass this layer
 * only while it holds nothing. TakeHeld hands the buffer itself to a copy.
 */
#include "core/common/network/buffered_conn.h"

#include <algorithm>
#include <cstring>

#include "core/common/network/conn_memory.h"

namespace quorlane::network {

const Error& ErrLineTooLong() {
  static const Error& e = *new Error(Error::New("line too long"));
  return e;
}

BufferedConn::BufferedConn(ConnPtr upstream, size_t size)
    : WrapperConn(std::move(upstream)), buffer_(Buffer::Get(size)), size_(size) {
  layer_.held = this;
  layer_.buffered = this;
}

std::shared_ptr<BufferedConn> BufferedConn::From(ConnPtr conn, size_t size) {
  // The returned pointer shares ownership with conn but points at its BufferedConn, so no second
  // buffer is stacked on the first.
  if (BufferedConn* buffered = conn->Layer().buffered; buffered && buffered->Size() >= size)
    return std::shared_ptr<BufferedConn>(std::move(conn), buffered);
  return std::allocate_shared<BufferedConn>(ConnAllocator<BufferedConn>{}, std::move(conn), size);
}

Task<Error> BufferedConn::ReadMore() {
  // Given back to the pool when a copy took over; a later handshake read
  // takes a new one.
  if (!buffer_) buffer_ = Buffer::Get(size_);
  // Consumed bytes leave a gap in front. With 10 unread bytes at offset 90, those 10 move to
  // offset 0 and the space behind them is free again; memmove is needed because the ranges can
  // overlap.
  if (buffer_.Start() > 0) {
    size_t len = buffer_.Len();
    if (len > 0) std::memmove(buffer_.Data() - buffer_.Start(), buffer_.Data(), len);
    buffer_.Reset();
    buffer_.Extend(len);
  }
  auto space = buffer_.FreeSpace();
  if (space.empty() || buffer_.Len() >= size_) co_return Error::New("buffer full");
  // The pooled block can be larger than size_: 4096 is served by a 32768-byte block. With 1000
  // bytes buffered, this cap lets the read take at most 3096 more.
  if (space.size() > size_ - buffer_.Len()) space = space.first(size_ - buffer_.Len());
  auto n = co_await upstream_->Read(space);
  if (!n) co_return n.error();
  buffer_.Extend(*n);
  PublishReadThrough();
  co_return Error{};
}

Task<Error> BufferedConn::Fill(size_t n) {
  if (n > Size()) co_return Error::New("read-ahead beyond the buffer");
  while (buffer_.Len() < n)
    if (Error e = co_await ReadMore()) co_return e;
  co_return Error{};
}

Task<Result<uint8_t>> BufferedConn::ReadByte() {
  if (Error e = co_await Fill(1)) co_return e;
  auto b = static_cast<uint8_t>(buffer_.Data()[0]);
  Consume(1);
  co_return b;
}

Task<Error> BufferedConn::ReadFull(std::span<std::byte> out) {
  while (!out.empty()) {
    if (buffer_.IsEmpty())
      if (Error e = co_await ReadMore()) co_return e;
    size_t n = std::min(out.size(), buffer_.Len());
    std::memcpy(out.data(), buffer_.Data(), n);
    Consume(n);
    out = out.subspan(n);
  }
  co_return Error{};
}

Task<Result<std::string>> BufferedConn::ReadLine() {
  size_t searched = 0;
  for (;;) {
    // Fetched anew on each pass, since ReadMore may move the data or take a new block.
    auto* data = reinterpret_cast<const char*>(buffer_.Data());
    std::string_view view(data, buffer_.Len());
    if (size_t pos = view.find('\n', searched); pos != std::string_view::npos) {
      // For "GET\r\n", pos is 4 and len is 3, while pos + 1 consumes all five bytes.
      size_t len = pos > 0 && view[pos - 1] == '\r' ? pos - 1 : pos;
      std::string line(view.substr(0, len));
      Consume(pos + 1);
      co_return line;
    }
    searched = view.size();
    if (buffer_.Len() >= Size()) co_return ErrLineTooLong();
    if (Error e = co_await ReadMore()) co_return e;
  }
}

Task<Result<size_t>> BufferedConn::Read(std::span<std::byte> out) {
  // One call takes from the buffer or from the upstream, not both, so it may return fewer bytes
  // than asked instead of waiting for more.
  if (buffer_.IsEmpty()) co_return co_await upstream_->Read(out);
  size_t n = std::min(out.size(), buffer_.Len());
  std::memcpy(out.data(), buffer_.Data(), n);
  Consume(n);
  co_return n;
}

Task<Error> BufferedConn::WaitReadable() {
  if (!buffer_.IsEmpty()) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

Buffer BufferedConn::TakeHeld() {
  // A copy reads the connection below from now on: the read-ahead buffer
  // leaves with the bytes it holds, or goes back to the pool when it holds
  // none, so a relayed connection keeps no handshake buffer.
  Buffer out = std::move(buffer_);
  // The move left buffer_ empty, so this opens the way for reads below the layer.
  PublishReadThrough();
  if (out.IsEmpty()) out.Release();
  return out;
}

}  // namespace quorlane::network
