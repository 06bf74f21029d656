// BufferedConn: a stream with a read-ahead buffer, for protocol servers and
// clients that parse a handshake before the data starts. Bytes read ahead
// and not consumed are delivered first by Read and handed to copies through
// TakeHeld, so no byte of the stream after the handshake is lost.
#pragma once

#include <span>
#include <string>

#include "core/common/network/conn.h"

namespace quorlane::network {

// "line too long": a line that does not fit the read-ahead buffer.
const Error& ErrLineTooLong();

class BufferedConn final : public WrapperConn, public HeldBytes {
 public:
  static constexpr size_t kDefaultSize = 4096;
  BufferedConn(ConnPtr upstream, size_t size = kDefaultSize);

  // `conn` itself when it is a BufferedConn of at least `size` bytes, else a
  // new one around it.
  static std::shared_ptr<BufferedConn> From(ConnPtr conn, size_t size = kDefaultSize);

  // Reads until at least `n` bytes are buffered (n at most Size()); ErrEOF()
  // when the stream ends first.
  Task<Error> Fill(size_t n);
  // Reads one byte.
  Task<Result<uint8_t>> ReadByte();
  // Reads exactly out.size() bytes.
  Task<Error> ReadFull(std::span<std::byte> out);
  // A line ended by "\n", without the "\r\n" or "\n"; ErrLineTooLong()
  // when no line end comes within Size() bytes.
  Task<Result<std::string>> ReadLine();

  std::span<const std::byte> Buffered() const { return {buffer_.Data(), buffer_.Len()}; }
  void Consume(size_t n) {
    buffer_.Advance(n);
    PublishReadThrough();
  }
  size_t Size() const { return buffer_ && buffer_.Capacity() < size_ ? buffer_.Capacity() : size_; }

  Task<Result<size_t>> Read(std::span<std::byte> out) override;
  Task<Error> WaitReadable() override;
  Buffer TakeHeld() override;

 private:
  // Copies may read the connection below once nothing is buffered.
  void PublishReadThrough() { layer_.reads_through.store(buffer_.IsEmpty(), std::memory_order_release); }
  // Moves the data to the front and reads once into the free space.
  Task<Error> ReadMore();

  Buffer buffer_;
  size_t size_;
};

}  // namespace quorlane::network
