// simple-obfs, the client side: a stream to the server dressed as an HTTP
// request for a WebSocket upgrade (only the first write and the first
// response are touched), or as a TLS 1.2 handshake followed by
// application-data records (every write framed, every read unframed). It
// hides the stream's shape only: nothing is encrypted or authenticated.
#pragma once

#include <array>
#include <string>

#include "core/common/network/conn.h"

namespace quorlane::simple_obfs {

// The head of the first request: the data's length goes in Content-Length
// (left out when empty). Fails for a host that cannot stand in a Host
// line. The User-Agent version and the WebSocket key are fresh random.
Result<std::string> HTTPRequestHead(const std::string& host, const std::string& port, size_t length);

// The handshake message that carries the first chunk (1 to 16384 bytes)
// as its session ticket; `random` is 60 bytes (28 for the hello's random
// value, 32 for the session ID).
std::string ClientHello(std::span<const std::byte> chunk, const std::string& server, uint32_t now,
                        std::span<const std::byte, 60> random);

class HTTPObfs final : public network::WrapperConn {
 public:
  HTTPObfs(network::ConnPtr conn, std::string host, std::string port);

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  // Each buffer through Write, which seals or frames it.
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override {
    return Conn::WriteBuffers(data);
  }
  network::Task<Error> WaitReadable() override;

 private:
  std::string host_;
  std::string port_;
  bool first_request_ = true;
  bool first_response_ = true;
  network::Buffer stored_;  // the rest of the first response's data
};

class TLSObfs final : public network::WrapperConn {
 public:
  TLSObfs(network::ConnPtr conn, std::string server);

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  // Each buffer through Write, which seals or frames it.
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override {
    return Conn::WriteBuffers(data);
  }

  static constexpr size_t kMaxRecord = 16384;
  // What the server's reply starts with before its first record's length.
  static constexpr size_t kReplySkip = 105;

 private:
  network::Task<Error> ReadFull(std::span<std::byte> out);
  network::Task<Error> Skip(size_t n);

  std::string server_;
  size_t remain_ = 0;
  bool first_request_ = true;
  bool first_response_ = true;
  network::Buffer wbuf_;
};

}  // namespace quorlane::simple_obfs
