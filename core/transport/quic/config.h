// Settings of a QUIC connection, shared by clients and servers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorlane::quic {

// kBBR: BBR version 2. kBBRv1: the original BBR. kBrutal: BBR version 2
// until Connection::SetSendRate gives a rate to hold.
enum class Congestion { kCubic, kReno, kBBR, kBBRv1, kBrutal };

struct Config {
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  // PING this often while idle; zero: never (the idle time-out then ends a
  // quiet connection).
  std::chrono::nanoseconds keep_alive{0};
  // Streams the peer may have open at once.
  uint64_t max_streams_bidi = 100;
  uint64_t max_streams_uni = 100;
  // Receive windows (auto-tuned up to the maxima).
  uint64_t stream_window = 512 * 1024;
  uint64_t connection_window = 1024 * 1024;
  uint64_t max_stream_window = 6 * 1024 * 1024;
  uint64_t max_connection_window = 15 * 1024 * 1024;
  // Bytes a stream holds unacknowledged before its Write waits.
  size_t stream_send_buffer = 1024 * 1024;
  // DATAGRAM frames (RFC 9221); the queue bounds unread ones.
  bool datagrams = false;
  size_t datagram_queue = 128;
  Congestion congestion = Congestion::kCubic;
  // Bytes a layer below adds to every packet (an obfuscation's salt):
  // packets are that much smaller, so the datagrams still fit the path.
  size_t packet_overhead = 0;
  // Path MTU discovery: probes for packets larger than the first ones.
  bool mtu_discovery = true;
};

}  // namespace quorlane::quic
