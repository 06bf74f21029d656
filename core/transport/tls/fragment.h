// The fragmenting connection: cuts the first TLS ClientHello written on a
// stream inside the first label of its server name, into several TLS
// records, several TCP segments, or both, so that middleboxes reading the
// name from one record or one segment do not find it. Everything after
// the first write passes through untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/transport/tls/sni_index.h"

namespace quorlane::network {
class TcpConn;
}

namespace quorlane::tlsfragment {

inline constexpr auto kDefaultFallbackDelay = std::chrono::milliseconds(500);

class Conn final : public network::WrapperConn {
 public:
  Conn(network::ConnPtr upstream, Context ctx, bool split_packet, bool split_record,
       std::chrono::nanoseconds fallback_delay);

  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;

 private:
  network::Task<Error> WriteFirst(std::span<const std::byte> data);
  network::Task<Error> WriteAndWaitAck(std::span<const std::byte> data);

  network::TcpConn* tcp_ = nullptr;
  Context ctx_;
  bool first_written_ = false;
  bool split_packet_;
  bool split_record_;
  std::chrono::nanoseconds fallback_delay_;
};

network::ConnPtr NewConn(network::ConnPtr conn, Context ctx, bool split_packet, bool split_record,
                         std::chrono::nanoseconds fallback_delay);

}  // namespace quorlane::tlsfragment
