// One AnyTLS session over an authenticated TLS connection: many streams,
// each opened by the client with the destination as its first bytes. It
// reuses the multiplexer's stream and session bookkeeping; AnyTLS has no
// windows, so a stream whose reader lags holds the session's reader once
// it has a window's worth buffered. The first writes of a session are cut
// and padded to the padding scheme's record sizes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/adapter/registries.h"
#include "core/common/log/logger.h"
#include "core/protocol/anytls/wire/frame.h"
#include "core/transport/mux/session_base.h"

namespace quorlane::anytls {

class Session final : public mux::SessionBase, public std::enable_shared_from_this<Session> {
 public:
  struct ClientHooks {
    // The server pushed a padding scheme (its text, not checked yet).
    std::function<void(std::string_view)> on_padding_scheme;
    // The last open stream was closed and the session is still up; called
    // with the session's lock held.
    std::function<void()> on_idle;
  };
  // A client session: the authentication and the settings go out first.
  static std::shared_ptr<Session> Client(network::ConnPtr conn, const PasswordHash& hash, PaddingSchemePtr scheme,
                                         adapter::LoggerPtr logger, ClientHooks hooks);
  // A server session over a connection whose authentication was read.
  static std::shared_ptr<Session> Server(network::ConnPtr conn, PaddingSchemePtr scheme, adapter::LoggerPtr logger);

  Session(network::ConnPtr conn, bool client, PaddingSchemePtr scheme, adapter::LoggerPtr logger);

  void Start() override;
  // Client side: a stream whose first bytes are `head` (the destination).
  Result<mux::StreamPtr> Open(std::span<const std::byte> head) override;
  void Close() override;
  // Server side: tells a client of version 2 that stream `id` was opened
  // (empty `error`) or could not be (the error's text).
  void ReportOpen(uint32_t id, std::string error);
  void SetHooks(ClientHooks hooks) {
    std::lock_guard lock(mu);
    hooks_ = std::move(hooks);
  }
  // The version the peer announced (1 until it says otherwise).
  int PeerVersion();

  void MarkDirty(mux::Stream& stream) override;
  void Consumed(mux::Stream& stream, size_t n) override;
  void Forget(mux::Stream& stream) override;
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  network::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  static constexpr size_t kBatchFrames = 64;
  static constexpr size_t kMaxData = 32 * 1024;

  struct Control {
    FrameHeader header;
    std::string data;
  };

  bool IdsLeft() const override { return next_id_ != 0; }
  void PingLocked() override { Queue(kCmdHeartRequest, 0, {}); }
  void ExpireLocked(Error err) override { CloseLocked(std::move(err)); }
  network::Task<void> ReadLoop();
  network::Task<void> WriteLoop();
  // A frame other than data, with its whole payload, under the lock; an
  // error ends the session.
  Error Handle(const FrameHeader& h, std::string data);
  void BuildBatch();
  // Writes the batch, shaped by the scheme while the session is young.
  network::Task<Error> Flush();
  network::Task<Error> WriteAuth();
  void Queue(uint8_t command, uint32_t stream, std::string data);
  void CloseLocked(Error err);

  network::ConnPtr conn_;
  bool client_;
  PaddingSchemePtr scheme_;
  adapter::LoggerPtr logger_;
  PasswordHash hash_{};
  ClientHooks hooks_;
  uint32_t next_id_ = 1;
  bool settings_received_ = false;
  int peer_version_ = 1;
  // An alert is out: the session ends once it is written.
  bool closing_ = false;
  std::vector<mux::StreamPtr> dirty_;
  std::vector<Control> control_;
  // The reader waits here while the stream it delivers to is full.
  mux::Waiter reader_waiter_;
  mux::Stream* blocked_ = nullptr;

  // The writer's batch, reused.
  uint32_t writes_ = 0;
  std::array<std::array<std::byte, kHeaderLength>, kBatchFrames> arena_{};
  std::vector<boost::asio::const_buffer> buffers_;
  std::vector<mux::StreamPtr> flights_;
  std::vector<Control> sending_;
  std::vector<mux::StreamPtr> still_dirty_;
  std::vector<int> sizes_;
  std::vector<std::byte> shaped_;
  std::vector<std::byte> record_;
};

}  // namespace quorlane::anytls
