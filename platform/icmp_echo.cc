/*
 * Sends one ICMP echo request over a short-lived socket and blocks the calling thread until the
 * matching reply arrives or the deadline passes. Which kind of socket could be opened decides the
 * rest: a flag tells the reply check whether an IP header comes first and whether the identifier
 * must be compared. Concurrent calls share nothing here but the sequence counter.
 */
#include "platform/icmp_echo.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace corvane::platform {
namespace {

using quorlane::Error;

Error Errno(const char* what) { return Error::New(std::string(what) + ": " + std::strerror(errno)); }

// The Internet checksum: big-endian 16-bit words are added, carries folded back in and the result
// inverted. The caller leaves bytes 2 and 3 zero while summing. Identifier 0x1234, sequence 1 and
// no payload give 0x0800 + 0x1234 + 0x0001 = 0x1a35, so the result is 0xe5ca.
uint16_t Checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (size % 2) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Wraps from 65535 to 0. Raw sockets of one process send the same identifier, so this number tells
// their replies apart.
std::atomic<uint16_t> next_sequence{1};

}  // namespace

bool IsEchoReply(std::span<const uint8_t> datagram, bool raw, uint16_t id, uint16_t sequence) {
  if (raw) {
    if (datagram.size() < sizeof(iphdr)) return false;
    // The low nibble is the header length in 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and IP
    // options make it longer.
    size_t header = static_cast<size_t>(datagram[0] & 0x0f) * 4;
    if (header < sizeof(iphdr) || datagram.size() < header) return false;
    datagram = datagram.subspan(header);
  }
  if (datagram.size() < 8 || datagram[0] != ICMP_ECHOREPLY) return false;
  if (static_cast<uint16_t>(datagram[6] << 8 | datagram[7]) != sequence) return false;
  return !raw || static_cast<uint16_t>(datagram[4] << 8 | datagram[5]) == id;
}

quorlane::Result<EchoReply> SendEcho(const IPv4Bytes& source, const IPv4Bytes& destination,
                                     std::string_view payload, std::chrono::milliseconds timeout) {
  // Larger would not fit one datagram, and the request's size must not wrap.
  if (payload.size() > kMaxEchoPayload)
    return Error::New("echo payload of " + std::to_string(payload.size()) + " bytes exceeds " +
                      std::to_string(kMaxEchoPayload));
  bool raw = false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  // Only a refusal of this socket type leads to the raw attempt; other failures, such as running
  // out of descriptors, are returned as they are.
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT)) {
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (fd < 0) return Errno("icmp socket");
  Fd socket(fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  std::memcpy(&local.sin_addr, source.data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Errno("bind");

  // A datagram socket's kernel sets the identifier itself; a raw one
  // matches replies by identifier and sequence here.
  const uint16_t id = static_cast<uint16_t>(::getpid());
  const uint16_t sequence = next_sequence.fetch_add(1);
  std::vector<uint8_t> request(8 + payload.size());
  request[0] = ICMP_ECHO;
  request[4] = static_cast<uint8_t>(id >> 8);
  request[5] = static_cast<uint8_t>(id);
  request[6] = static_cast<uint8_t>(sequence >> 8);
  request[7] = static_cast<uint8_t>(sequence);
  std::memcpy(request.data() + 8, payload.data(), payload.size());
  uint16_t sum = Checksum(request.data(), request.size());
  request[2] = static_cast<uint8_t>(sum >> 8);
  request[3] = static_cast<uint8_t>(sum);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  std::memcpy(&remote.sin_addr, destination.data(), 4);
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0)
    return Errno("send");

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Room for the longest IP header and the echo header: a longer reply is
  // cut to this, and only its headers are read.
  uint8_t reply[256];
  for (;;) {
    // Recomputed each round, so that unrelated datagrams and interrupted polls do not extend the
    // wait. A remainder under one millisecond truncates to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("timed out");
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return Errno("poll");
    if (ready <= 0) continue;
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    ssize_t n = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Errno("receive");
    }
    // A raw ICMP socket also receives traffic meant for other programs, so a datagram that does
    // not match is dropped and the wait goes on.
    if (!IsEchoReply(std::span(reply, static_cast<size_t>(n)), raw, id, sequence)) continue;
    EchoReply out;
    std::memcpy(out.address.data(), &from.sin_addr, 4);
    return out;
  }
}

}  // namespace corvane::platform
