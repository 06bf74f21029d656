// A CONNECT tunnel over one HTTP/3 request stream: after the request and
// its 200 the stream's DATA frames carry a byte stream each way. The
// tunnel lives on its session's executor: received DATA waits in a bounded
// queue (the stream is not read further while it is full, so QUIC's flow
// control holds the peer back), and a write lends its bytes to nghttp3
// and completes once they have been handed to the QUIC stream.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nghttp3/nghttp3.h>

#include "core/common/network/conn.h"
#include "core/transport/quic/notifier.h"

namespace quorlane::quic::http3 {

class Session;

// Bytes of received DATA a tunnel holds before its stream is read further.
inline constexpr size_t kTunnelReadBuffer = 1 << 20;

class TunnelConn final : public network::Conn {
 public:
  TunnelConn(std::shared_ptr<Session> session, int64_t id, network::Socksaddr local, network::Socksaddr remote);

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  Error Close() override;
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;
  network::Socksaddr LocalAddr() const override { return local_; }
  network::Socksaddr RemoteAddr() const override { return remote_; }
  // The stream has no deadlines of its own; copies keep their time limits.
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override;

  int64_t ID() const { return id_; }
  // Server: answers the CONNECT (on the session's executor); any status
  // but 200 ends the stream after the head.
  Error Respond(int status, const std::vector<std::pair<std::string, std::string>>& headers);

 private:
  friend class Session;
  // Called by the session, on its executor.
  void Deliver(std::span<const std::byte> data);
  void EndReads(Error err);
  void Fail(Error err);
  // Lends nghttp3 what the current write still holds.
  nghttp3_ssize Produce(nghttp3_vec* vec, size_t veccnt, uint32_t* flags);
  // nghttp3 passed `n` body bytes to the QUIC stream.
  void Written(uint64_t n);
  size_t Buffered() const { return in_.size() - in_offset_; }
  network::Task<void> WaitDrained();
  void EndOnExecutor(bool reset);

  std::weak_ptr<Session> session_;
  int64_t id_;
  network::Socksaddr local_, remote_;
  // Read side.
  std::vector<std::byte> in_;
  size_t in_offset_ = 0;
  Error read_err_;  // set once reads end (EOF included)
  Notifier readable_, drained_;
  // Write side.
  std::span<const std::byte> out_;
  size_t lent_ = 0;     // bytes of out_ nghttp3 has
  uint64_t passed_ = 0;  // of those, handed to the stream
  bool fin_ = false, fin_lent_ = false;
  Error write_err_;
  Notifier writable_;
};
using TunnelPtr = std::shared_ptr<TunnelConn>;

}  // namespace quorlane::quic::http3
