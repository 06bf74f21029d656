// gRPC-lite messages: each write is one length-prefixed gRPC message
// holding one Protocol Buffers message whose field 1 carries the bytes.
// `GunConn` frames and unframes them over any stream (an HTTP/2 stream's
// request or response body).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/network/conn.h"

namespace quorlane::v2ray::grpc {

// The largest header: prefix (5), tag (1) and a 10-byte varint.
inline constexpr size_t kMaxGunHeader = 16;

// Writes the header of a message of `n` bytes into `out`; returns its size.
size_t PutGunHeader(std::span<std::byte, kMaxGunHeader> out, uint64_t n);
// Reads a varint at the start of `in`: bytes used (0 while incomplete, -1
// for one longer than ten bytes) and the value.
int ParseVarint(std::span<const std::byte> in, uint64_t& value);

class GunConn final : public network::WrapperConn {
 public:
  explicit GunConn(network::ConnPtr stream, network::Socksaddr remote = {})
      : WrapperConn(std::move(stream)), remote_(remote) {
    // Framing: copies never read or write past it.
    layer_.reads_through = false;
    layer_.writes_through = false;
  }

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  network::Task<Error> WaitReadable() override;
  network::Socksaddr RemoteAddr() const override { return remote_.IsValid() ? remote_ : upstream_->RemoteAddr(); }

 private:
  network::Task<Error> Fill();

  network::Socksaddr remote_;
  std::array<std::byte, 4096> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  uint64_t remaining_ = 0;
  bool started_ = false;  // inside a message (its data may be empty)
};

}  // namespace quorlane::v2ray::grpc
