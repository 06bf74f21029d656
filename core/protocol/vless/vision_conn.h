// The "xtls-rprx-vision" flow over a VLESS stream carried by this core's
// OpenSSL TLS connection. While the proxied bytes are an inner TLS
// handshake each write leaves as padded frames; once the inner session is
// TLS 1.3 and sends application records, which are sealed already, each
// direction switches from the outer TLS to the socket beneath it, so the
// bytes are sealed once instead of twice.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/common/network/conn.h"
#include "core/protocol/vless/wire/vision.h"

namespace quorlane::vless {

// The switches to the raw socket made in this process, per direction.
struct VisionSwitches {
  uint64_t reads = 0;
  uint64_t writes = 0;
};
VisionSwitches VisionSwitchCount();

// The outer TLS layer under `conn`'s stack; "connection is not over TLS"
// when there is none or a flow cannot leave it.
Result<network::RecordLayer*> VisionTLSOf(const network::Conn& conn);

class VisionConn final : public network::Conn {
 public:
  // `inner` reads and writes the VLESS stream (frames included); `tls` is
  // the outer TLS connection under it; `held` was read past the request.
  VisionConn(network::ConnPtr inner, network::RecordLayer* tls, const Uuid& user, std::vector<std::byte> held = {});

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  // Closes the socket itself once a direction went raw: the outer TLS must
  // not write its close_notify among the inner session's records.
  Error Close() override;
  network::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  network::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(network::TimePoint at) override;
  Error SetWriteDeadline(network::TimePoint at) override;
  network::Executor GetExecutor() const override { return inner_->GetExecutor(); }
  bool CanCloseWrite() const override { return inner_->CanCloseWrite(); }
  Error CloseWrite() override;

 private:
  // The read side goes raw once the outer TLS holds no more of the peer's
  // sealed bytes.
  void SwitchReadsIfDrained();
  void PublishDirect();

  network::ConnPtr inner_;
  network::RecordLayer* tls_;
  network::ConnPtr raw_;
  Uuid user_;
  VisionUnpadder unpadder_;
  VisionFilter filter_;
  std::vector<std::byte> held_;
  size_t held_at_ = 0;
  network::Buffer raw_held_;  // unsealed bytes the TLS layer had read ahead
  bool user_sent_ = false;
  bool write_framed_ = true;
  bool read_direct_pending_ = false;
  std::atomic<bool> read_raw_{false};
  std::atomic<bool> write_raw_{false};
  std::vector<std::byte> wbuf_;
};

}  // namespace quorlane::vless
