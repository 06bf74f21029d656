/*
 * Turns datagrams from a TUN device into a packet connection, and its replies back into IP
 * packets. The packet thread pushes pooled copies into a ring with one producer and one consumer;
 * ReadPacket pops them on the flow's executor and sleeps on a timer while the ring is empty.
 * WritePacket has the IP and UDP headers built and passes them with the payload to DeviceWriter
 * for one gathered write. Both directions refresh the same activity time, and a read that finds it
 * too old closes the flow.
 */
#include "core/protocol/tun/udp_flow.h"

#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "core/common/network/as_tuple.h"

namespace quorlane::tun {
namespace {

namespace asio = boost::asio;
using network::kTuple;

}  // namespace

DeviceWriter::~DeviceWriter() { ::close(fd_); }

namespace {

// WriteVector takes `vnet_len` bytes from here, so that length must not exceed 16.
constexpr uint8_t kNoOffload[16] = {};

Error WriteVector(int fd, size_t vnet_len, iovec* parts, int count) {
  // parts[0] is left free for the offload header.
  parts[0] = {const_cast<uint8_t*>(kNoOffload), vnet_len};
  // EAGAIN drops the packet but counts as success, so callers see only real write errors.
  if (::writev(fd, parts, count) < 0 && errno != EAGAIN)
    return Error::New(std::string("write tun: ") + std::strerror(errno));
  return {};
}

}  // namespace

Error DeviceWriter::WritePacket(std::span<const uint8_t> packet) {
  iovec parts[2] = {{}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  return WriteVector(fd_, vnet_len_, parts, 2);
}

Error DeviceWriter::WriteParts(std::span<const uint8_t> head, std::span<const std::byte> payload) const {
  iovec parts[3] = {{},
                    {const_cast<uint8_t*>(head.data()), head.size()},
                    {const_cast<std::byte*>(payload.data()), payload.size()}};
  return WriteVector(fd_, vnet_len_, parts, 3);
}

Error DeviceWriter::WriteOffloaded(std::span<const uint8_t> offload, std::span<const uint8_t> packet) const {
  // A longer header is accepted, but only its first `vnet_len_` bytes are written.
  if (offload.size() < vnet_len_) return Error::New("write tun: offload header too short");
  iovec parts[2] = {{const_cast<uint8_t*>(offload.data()), vnet_len_},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
  if (::writev(fd_, parts, 2) < 0 && errno != EAGAIN)
    return Error::New(std::string("write tun: ") + std::strerror(errno));
  return {};
}

UdpFlow::UdpFlow(network::Executor executor, std::shared_ptr<DeviceWriter> device,
                 std::shared_ptr<DatagramPool> pool, const FlowKey& key, size_t mtu,
                 std::chrono::nanoseconds timeout, std::function<void(const FlowKey&)> on_close)
    : executor_(executor),
      device_(std::move(device)),
      pool_(std::move(pool)),
      key_(key),
      source_(FromBytes(key.src, key.v6), key.sport),
      destination_(FromBytes(key.dst, key.v6), key.dport),
      mtu_(mtu),
      timeout_(timeout),
      on_close_(std::move(on_close)),
      ring_(new Datagram*[kUdpFlowQueue]),
      wake_(executor),
      last_(Clock::now().time_since_epoch().count()) {}

// Datagrams nobody read still belong to the pool and go back to it here.
UdpFlow::~UdpFlow() {
  while (Datagram* datagram = Pop()) pool_->Give(datagram);
}

bool UdpFlow::Push(std::span<const uint8_t> payload, Clock::time_point now) {
  // Touched before the full check, so even a dropped datagram keeps the flow from idling out.
  Touch(now);
  const uint32_t head = head_.load(std::memory_order_relaxed);
  // The counters run freely and wrap; their unsigned difference stays right: head 2 and tail
  // 4294967295 give 3 queued.
  if (head - tail_.load(std::memory_order_acquire) >= kUdpFlowQueue) return false;
  ring_[head & (kUdpFlowQueue - 1)] = pool_->Take(payload);
  // Sequentially consistent with the reader's announcement that it waits:
  // either it sees this datagram, or this sees it waiting.
  head_.store(head + 1, std::memory_order_seq_cst);
  // The exchange lets one push claim the wake-up, so a burst posts a single cancel. It is posted
  // so that the timer is touched on the flow's executor, not on the packet thread.
  if (reader_waiting_.load(std::memory_order_seq_cst) && reader_waiting_.exchange(false))
    asio::post(executor_, [self = Self()] { self->wake_.cancel(); });
  return true;
}

Datagram* UdpFlow::Pop() {
  const uint32_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == head_.load(std::memory_order_acquire)) return nullptr;
  Datagram* datagram = ring_[tail & (kUdpFlowQueue - 1)];
  // Released only after the pointer is read, since Push may refill the slot as soon as it sees the
  // new tail.
  tail_.store(tail + 1, std::memory_order_release);
  return datagram;
}

network::Task<Result<network::Socksaddr>> UdpFlow::ReadPacket(network::Buffer& buffer) {
  for (;;) {
    if (closed_) co_return ErrClosed();
    if (Datagram* datagram = Pop()) {
      auto space = buffer.FreeSpace();
      // A datagram longer than the buffer's free space is cut to fit, and the rest is lost.
      const size_t n = std::min<size_t>(space.size(), datagram->len);
      std::memcpy(space.data(), datagram->Data(), n);
      buffer.Extend(n);
      pool_->Give(datagram);
      co_return destination_;
    }
    // Say that this waits, then look once more: a datagram queued in
    // between is seen here, or its writer sees this waiting and wakes it.
    reader_waiting_.store(true, std::memory_order_seq_cst);
    if (head_.load(std::memory_order_seq_cst) != tail_.load(std::memory_order_relaxed)) {
      reader_waiting_.store(false, std::memory_order_relaxed);
      continue;
    }
    // Recomputed on each pass, because pushes and replies may have moved the last activity while
    // this slept.
    const auto deadline = LastActive() + timeout_;
    if (Clock::now() >= deadline) {
      reader_waiting_.store(false, std::memory_order_relaxed);
      (void)Close();
      co_return ErrTimeout();
    }
    wake_.expires_at(deadline);
    // Cancelled when a datagram comes or the flow closes; expired when the
    // flow may have been idle for its time-out, which the loop checks.
    auto [ec] = co_await wake_.async_wait(kTuple);
    (void)ec;
    reader_waiting_.store(false, std::memory_order_relaxed);
  }
}

network::Task<Error> UdpFlow::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  if (closed_) co_return ErrClosed();
  Touch(Clock::now());
  // The reply comes from where the client sent to, so a connected client
  // socket takes it.
  network::Socksaddr from = destination_;
  // Another source address is used only if its family matches the flow's, as one IP header cannot
  // mix the two.
  if (destination.IsIP() && destination.Unmap().IsIPv6() == key_.v6) from = destination.Unmap();
  co_return WriteDatagram(*device_, mtu_, from, source_, buffer.Bytes());
}

Error UdpFlow::WriteDatagram(const DeviceWriter& device, size_t mtu, const network::Socksaddr& from,
                             const network::Socksaddr& to, std::span<const std::byte> payload) {
  const bool v6 = to.IsIPv6();
  const size_t ip_len = v6 ? 40 : 20;
  const size_t total = ip_len + 8 + payload.size();
  // With an MTU of 1500 the largest payload is 1472 bytes over IPv4 and 1452 over IPv6.
  if (total > mtu || total > 65535) return Error::New("datagram larger than the tun MTU");
  uint8_t header[48] = {};
  const IPBytes src = ToBytes(from.Unmap().Addr());
  const IPBytes dst = ToBytes(to.Unmap().Addr());
  const size_t alen = v6 ? 16 : 4;
  if (v6) {
    header[0] = 0x60;
    Store16(header + 4, static_cast<uint16_t>(8 + payload.size()));
    header[6] = kProtoUDP;
    header[7] = 64;
    std::memcpy(header + 8, src.bytes, 16);
    std::memcpy(header + 24, dst.bytes, 16);
  } else {
    header[0] = 0x45;
    Store16(header + 2, static_cast<uint16_t>(total));
    header[8] = 64;
    header[9] = kProtoUDP;
    std::memcpy(header + 12, src.bytes, 4);
    std::memcpy(header + 16, dst.bytes, 4);
    // Must come after the other header fields are set and while the checksum field is still zero,
    // since the sum covers all 20 bytes.
    Store16(header + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, header, 20))));
  }
  uint8_t* udp = header + ip_len;
  Store16(udp, from.Port());
  Store16(udp + 2, to.Port());
  Store16(udp + 4, static_cast<uint16_t>(8 + payload.size()));
  // The UDP sum covers a pseudo-header (addresses, protocol, UDP length), then the UDP header with
  // its checksum still zero, then the payload.
  uint32_t sum = ChecksumAdd(0, src.bytes, alen);
  sum = ChecksumAdd(sum, dst.bytes, alen);
  sum += kProtoUDP + static_cast<uint32_t>(8 + payload.size());
  sum = ChecksumAdd(sum, udp, 8);
  sum = ChecksumAdd(sum, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  uint16_t checksum = static_cast<uint16_t>(~ChecksumFold(sum));
  // Zero in this field means "no checksum" in UDP, so a computed zero is sent as 0xffff, its equal
  // in ones' complement.
  Store16(udp + 6, checksum == 0 ? 0xffff : checksum);
  return device.WriteParts({header, ip_len + 8}, payload);
}

Error UdpFlow::Close() {
  // Runs later on the flow's executor, where `closed_` and the timer are used; the captured
  // pointer keeps the flow alive until then. Repeated calls find `closed_` set, so `on_close_`
  // runs once.
  asio::post(executor_, [self = Self()] {
    if (self->closed_) return;
    self->closed_ = true;
    self->wake_.cancel();
    if (self->on_close_) self->on_close_(self->key_);
  });
  return {};
}

}  // namespace quorlane::tun
