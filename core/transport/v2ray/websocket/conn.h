// One established WebSocket stream, either side: every write is one binary
// frame (masked by a client), reads return the payload of binary frames,
// skip text frames and answer pings and closes on the way.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/network/conn.h"
#include "core/transport/v2ray/websocket/frame.h"

namespace quorlane::v2ray::websocket {

// Parks coroutines of one executor until woken.
struct Waiters {
  std::unique_ptr<boost::asio::steady_timer> timer;
  network::Task<void> Wait(const network::Executor& executor);
  void WakeAll();
};

class WebsocketConn final : public network::WrapperConn {
 public:
  // `held`: bytes of frames that arrived with the handshake's reply.
  WebsocketConn(network::ConnPtr upstream, bool server, std::optional<network::Socksaddr> remote = std::nullopt,
                std::span<const std::byte> held = {});

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  network::Task<Error> WaitReadable() override;
  // Sends the close frame (status 1000) within 15 s, then closes below.
  Error Close() override;
  network::Socksaddr RemoteAddr() const override { return remote_ ? *remote_ : upstream_->RemoteAddr(); }

  bool CanCloseWrite() const override { return false; }
  Error CloseWrite() override { return network::ErrUnsupported(); }

 private:
  network::Task<Error> WriteFrame(uint8_t opcode, std::span<const boost::asio::const_buffer> data);
  network::Task<Error> Fill();
  network::Task<Error> HandleControl(uint8_t opcode, std::span<std::byte> payload);
  static network::Task<void> CloseTask(std::shared_ptr<WebsocketConn> self);

  bool server_;
  std::optional<network::Socksaddr> remote_;
  std::atomic<bool> closed_{false};

  // Read side: bytes read ahead of the current payload.
  std::vector<std::byte> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  uint64_t remaining_ = 0;  // payload bytes left in the current frame
  uint64_t offset_ = 0;     // payload bytes of the frame already read
  bool masked_ = false;
  uint8_t mask_[4] = {};
  bool message_binary_ = true;
  bool skipping_ = false;
  Error ended_;  // the peer's close, reported to every later read

  // Write side: one frame on the wire at a time (data or control reply).
  bool writing_ = false;
  Waiters write_waiters_;
  std::vector<std::byte> scratch_;  // a client's masked copy
};

// Maps the frame layer's errors: a peer's close with 1000 or 1005 reads as
// the end of the stream.
Error WrapWsError(const Error& err);

}  // namespace quorlane::v2ray::websocket
