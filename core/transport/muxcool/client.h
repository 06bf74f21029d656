// The client ends of a Mux.Cool session that carries one sub-connection
// (ID 0): a stream to a fixed target (v2ray-plugin's multiplexing), and
// an XUDP flow whose datagrams each name their own address (the UDP of
// VMess and VLESS). Frames of other IDs and keep-alives are dropped.
#pragma once

#include <atomic>
#include <memory>

#include "core/common/network/buffered_conn.h"
#include "core/transport/muxcool/frame.h"

namespace quorlane::muxcool {

// The port v2ray-plugin's sub-connection is opened towards, with kMarkerName.
inline constexpr uint16_t kMarkerPort = 666;

class StreamClient final : public network::WrapperConn, public network::EarlyConn {
 public:
  // The first write opens the sub-connection towards `target`.
  StreamClient(network::ConnPtr conn, network::Socksaddr target);

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  network::Task<Error> WaitReadable() override;
  // The End frame of a half-close would end the sub-connection both ways.
  bool CanCloseWrite() const override { return false; }
  bool NeedHandshakeForWrite() const override { return !opened_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<network::BufferedConn> reader_;
  network::Socksaddr target_;
  std::atomic<bool> opened_{false};
  size_t left_ = 0;  // data of the current frame not yet read
  bool ended_ = false;
};

// The global ID of a UDP source: the same source gives the same ID within
// this process, so that a server can keep its flow across reconnections;
// an invalid source gives none.
std::optional<GlobalId> GlobalIdOf(const network::Socksaddr& source);

class XudpClient final : public network::PacketConn, public network::EarlyConn {
 public:
  // `destination`: where datagrams come from when a frame names none.
  XudpClient(network::ConnPtr conn, network::Socksaddr destination, std::optional<GlobalId> global_id);

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  network::Task<Error> WaitReadable() override { return conn_->WaitReadable(); }
  Error Close() override { return conn_->Close(); }
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(network::TimePoint at) override { return conn_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override { return conn_->SetWriteDeadline(at); }
  network::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  bool NeedHandshakeForWrite() const override { return !opened_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<network::BufferedConn> conn_;
  network::Socksaddr destination_;
  std::optional<GlobalId> global_id_;
  std::atomic<bool> opened_{false};
};

}  // namespace quorlane::muxcool
