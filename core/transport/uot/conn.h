// A UDP flow carried inside one stream: every datagram travels behind its
// frame header. Both ends use this class: a client's reads return the
// sources of replies, a server's reads the destinations the client asked
// for. A version 2 client sends its request in front of the first datagram.
#pragma once

#include <optional>

#include "core/common/network/buffered_conn.h"
#include "core/transport/uot/codec.h"

namespace quorlane::uot {

class Conn final : public network::PacketConn {
 public:
  // `request`: sent with the first write (a version 2 client); connect mode
  // (from the request the client sends or the server read) drops the address
  // from every frame, and reads then report `request->destination`.
  Conn(network::ConnPtr stream, bool connect, network::Socksaddr destination,
       std::optional<Request> send_request = std::nullopt);

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  network::Task<Error> WaitReadable() override { return stream_->WaitReadable(); }
  Error Close() override { return stream_->Close(); }
  network::Socksaddr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetReadDeadline(network::TimePoint at) override { return stream_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override { return stream_->SetWriteDeadline(at); }
  network::Executor GetExecutor() const override { return stream_->GetExecutor(); }

 private:
  std::shared_ptr<network::BufferedConn> stream_;
  bool connect_;
  network::Socksaddr destination_;
  std::optional<Request> send_request_;
};

// What a writer wants in front of a payload.
inline constexpr size_t kHeadroom = kMaxRequestLength + kMaxFrameHeader;

}  // namespace quorlane::uot
