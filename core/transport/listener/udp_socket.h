// A listener's UDP socket with what its read and write-back tasks share:
// the reply queue and the write-back task's wake-up. Internal to the
// listener.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "core/transport/listener/listener.h"

namespace quorlane::listener {

struct Listener::UdpSocket {
  UdpSocket(size_t index, std::shared_ptr<network::UdpPacketConn> conn)
      : index(index),
        conn(std::move(conn)),
        writer_wake(this->conn->GetExecutor(), boost::asio::steady_timer::time_point::max()) {}

  const size_t index;
  const std::shared_ptr<network::UdpPacketConn> conn;
  // Replies that could not go out at once; any thread pushes, the
  // write-back task pops.
  BoundedQueue<Record, kPacketOutboundCapacity> outbound;
  // Set when the read task ends: the write-back task drains and ends.
  std::atomic<bool> outbound_closed{false};
  std::atomic<bool> writer_waiting{false};
  boost::asio::steady_timer writer_wake;
};

}  // namespace quorlane::listener
