// The proxied stream of version 3 once the handshake is over: every write
// leaves as an application-data record whose payload starts with the tag
// of the writer's running HMAC, and every record read must carry the tag
// of the peer's, or the stream ends with a bad_record_mac alert. A frame
// is verified whole before any of its bytes is returned.
#pragma once

#include <memory>
#include <optional>

#include "core/common/network/buffered_conn.h"
#include "core/protocol/shadowtls/wire/record.h"
#include "core/protocol/shadowtls/wire/v3_auth.h"

namespace quorlane::shadowtls {

// "shadowtls: bad record MAC": a frame whose tag does not match.
const Error& ErrBadRecordMac();

class V3Conn final : public network::WrapperConn {
 public:
  // `remaining`: payload bytes of a verified frame already begun in
  // `conn`. With `residual` (the client), frames that carry the tag of the
  // masked handshake are the handshake server's leftovers and are dropped,
  // until the first frame of the peer's own stream arrives.
  V3Conn(std::shared_ptr<network::BufferedConn> conn, size_t remaining, StreamHmac read, StreamHmac write,
         std::optional<StreamHmac> residual);
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  network::Task<Error> WaitReadable() override;
  bool CanCloseWrite() const override { return false; }

 private:
  // Reads up to the next payload byte; false at an alert (the peer ends).
  network::Task<Result<bool>> NextFrame();
  network::BufferedConn& buffered() { return static_cast<network::BufferedConn&>(*upstream_); }

  size_t remaining_;
  StreamHmac read_;
  StreamHmac write_;
  std::optional<StreamHmac> residual_;
  std::array<std::byte, kRecordHeaderLength + kV3TagSize> write_header_{};
};

}  // namespace quorlane::shadowtls
