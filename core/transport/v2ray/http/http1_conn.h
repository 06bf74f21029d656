// The "http" transport's plain-mode client stream: the request head goes
// out with the first write, the response head is read and checked on the
// first read, and after both the raw connection carries the stream.
#pragma once

#include <string>

#include "core/common/network/conn.h"

namespace quorlane::v2ray::http {

class HTTP1Conn final : public network::WrapperConn, public network::EarlyConn {
 public:
  // `head`: the whole request head, blank line included.
  HTTP1Conn(network::ConnPtr raw, std::string head);

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  network::Task<Error> WaitReadable() override;
  bool NeedHandshakeForWrite() const override { return !request_written_; }

 private:
  // Copies may pass this layer once its head has gone out (writes) and
  // the response head and what came with it are used up (reads).
  void Publish();

  std::string head_;
  bool request_written_ = false;
  bool response_read_ = false;
  std::string cache_;  // bytes that came behind the response head
  size_t cache_pos_ = 0;
};

}  // namespace quorlane::v2ray::http
