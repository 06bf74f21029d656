// One inner stream of a multiplexed session, as a stream connection. Its
// state is guarded by the session's mutex: the session's reader delivers
// data (straight into a waiting reader's span when there is one) and its
// writer sends what Write hands over without copying it; Read and Write
// may be called from any executor and resume there.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/transport/mux/frame.h"
#include "core/transport/mux/recv_queue.h"
#include "core/transport/mux/waiter.h"

namespace quorlane::mux {

class Stream;

// The session side of its streams; every call is made with `mu` held.
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  // The stream has data, a half-close or a window update to send.
  virtual void MarkDirty(Stream& stream) = 0;
  // The stream's reader took `n` bytes.
  virtual void Consumed(Stream& stream, size_t n) = 0;
  // The stream was closed locally; the session forgets it.
  virtual void Forget(Stream& stream) = 0;
  virtual network::Socksaddr LocalAddr() const = 0;
  virtual network::Socksaddr RemoteAddr() const = 0;

  std::mutex mu;
  network::Executor executor;
};

class Stream final : public network::Conn {
 public:
  Stream(std::shared_ptr<StreamOwner> owner, uint32_t id) : owner_(std::move(owner)), id_(id) {}
  ~Stream() override;

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override { return owner_->LocalAddr(); }
  network::Socksaddr RemoteAddr() const override { return owner_->RemoteAddr(); }
  Error SetReadDeadline(network::TimePoint at) override;
  Error SetWriteDeadline(network::TimePoint at) override;
  network::Executor GetExecutor() const override { return owner_->executor; }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;

  uint32_t Id() const { return id_; }
  // An HTTP/2 client stream's response "content-encoding", known once its
  // first data has been read; empty when the response named none.
  std::string ResponseEncoding() const;
  // The session's side, with the owner's mutex held.
  void SetResponseEncoding(std::string_view encoding) { response_encoding_ = encoding; }

  // The session's side, with the owner's mutex held.
  // Received data: the caller has checked it fits the window.
  void Deliver(std::span<const std::byte> data);
  // Reads end after the buffered data with `err` (ErrEOF() on a half-close).
  void EndReads(Error err);
  // Writes fail with `err` (those in flight fail once sent).
  void EndWrites(Error err);

  // The session's send state, guarded by the owner's mutex.
  struct SendState {
    bool open_pending = false;                        // the opening frame is owed
    std::array<std::byte, kMaxRequestLength> head{};  // bytes sent before any write (a stream request)
    size_t head_length = 0;
    std::span<const std::byte> pending;  // the current Write's data not yet framed
    bool in_flight = false;              // part of `pending` is being written
    bool fin_pending = false;
    bool reset_pending = false;
    bool fin_sent = false;
    bool dirty = false;     // on the session's list of streams with something to send
    int64_t credit = 0;     // bytes the peer lets us send
    uint32_t sent = 0;      // bytes sent (wrapping), for windows given as totals
    uint32_t unacked = 0;   // bytes consumed since the last window update
    uint32_t consumed = 0;  // bytes consumed (wrapping)
    bool update_pending = false;
    size_t received = 0;  // bytes received and not yet consumed
  } send;

  bool Closed() const { return closed_; }
  bool RemoteFinished() const { return remote_fin_; }
  // Completes the current Write (the session calls it after a flight).
  void FinishWrite(Error err);
  const Error& WriteError() const { return write_error_; }

 private:
  void ArmTimer(std::optional<boost::asio::steady_timer>& timer, network::TimePoint at, bool read);

  std::shared_ptr<StreamOwner> owner_;
  uint32_t id_;
  RecvQueue queue_;
  Error read_error_;
  bool remote_fin_ = false;
  Waiter read_waiter_;
  std::span<std::byte> read_out_;
  size_t read_done_ = 0;
  Error write_error_;
  Waiter write_waiter_;
  bool closed_ = false;
  std::string response_encoding_;
  network::TimePoint read_deadline_ = network::kNoDeadline;
  network::TimePoint write_deadline_ = network::kNoDeadline;
  // Touched only by the thread that reads (writes), which is where they run.
  std::optional<boost::asio::steady_timer> read_timer_;
  std::optional<boost::asio::steady_timer> write_timer_;
  uint64_t read_generation_ = 0;
  uint64_t write_generation_ = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

}  // namespace quorlane::mux
