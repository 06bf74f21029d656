#include "core/protocol/tun/udp_flow.h"

#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace quorlane::tun {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

DeviceWriter::~DeviceWriter() { ::close(fd_); }

namespace {

constexpr uint8_t kNoOffload[16] = {};

Error WriteVector(int fd, size_t vnet_len, iovec* parts, int count) {
  // parts[0] is left free for the offload header.
  parts[0] = {const_cast<uint8_t*>(kNoOffload), vnet_len};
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

UdpFlow::UdpFlow(network::Executor executor, std::shared_ptr<DeviceWriter> device, const FlowKey& key, size_t mtu,
                 std::chrono::nanoseconds timeout, std::function<void(const FlowKey&)> on_close)
    : executor_(executor),
      device_(std::move(device)),
      key_(key),
      source_(FromBytes(key.src, key.v6), key.sport),
      destination_(FromBytes(key.dst, key.v6), key.dport),
      mtu_(mtu),
      timeout_(timeout),
      on_close_(std::move(on_close)),
      queue_(executor, kUdpFlowQueue),
      idle_(executor),
      last_(Clock::now().time_since_epoch().count()) {}

bool UdpFlow::Push(std::span<const uint8_t> payload) {
  Touch();
  return queue_.try_send(boost::system::error_code{},
                         network::Buffer::Copy(std::as_bytes(payload)));
}

network::Task<Result<network::Socksaddr>> UdpFlow::ReadPacket(network::Buffer& buffer) {
  for (;;) {
    if (closed_) co_return ErrClosed();
    idle_.expires_at(LastActive() + timeout_);
    auto result = co_await (queue_.async_receive(kTuple) || idle_.async_wait(kTuple));
    if (result.index() == 0) {
      auto& [ec, data] = std::get<0>(result);
      if (ec || closed_) co_return ErrClosed();
      auto space = buffer.FreeSpace();
      const size_t n = std::min(space.size(), data.Len());
      std::memcpy(space.data(), data.Data(), n);
      buffer.Extend(n);
      co_return destination_;
    }
    if (Clock::now() - LastActive() >= timeout_) {
      (void)Close();
      co_return ErrTimeout();
    }
  }
}

network::Task<Error> UdpFlow::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  if (closed_) co_return ErrClosed();
  Touch();
  // The reply comes from where the client sent to, so a connected client
  // socket takes it.
  network::Socksaddr from = destination_;
  if (destination.IsIP() && destination.Unmap().IsIPv6() == key_.v6) from = destination.Unmap();
  co_return WriteDatagram(*device_, mtu_, from, source_, buffer.Bytes());
}

Error UdpFlow::WriteDatagram(const DeviceWriter& device, size_t mtu, const network::Socksaddr& from,
                             const network::Socksaddr& to, std::span<const std::byte> payload) {
  const bool v6 = to.IsIPv6();
  const size_t ip_len = v6 ? 40 : 20;
  const size_t total = ip_len + 8 + payload.size();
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
    Store16(header + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, header, 20))));
  }
  uint8_t* udp = header + ip_len;
  Store16(udp, from.Port());
  Store16(udp + 2, to.Port());
  Store16(udp + 4, static_cast<uint16_t>(8 + payload.size()));
  uint32_t sum = ChecksumAdd(0, src.bytes, alen);
  sum = ChecksumAdd(sum, dst.bytes, alen);
  sum += kProtoUDP + static_cast<uint32_t>(8 + payload.size());
  sum = ChecksumAdd(sum, udp, 8);
  sum = ChecksumAdd(sum, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  uint16_t checksum = static_cast<uint16_t>(~ChecksumFold(sum));
  Store16(udp + 6, checksum == 0 ? 0xffff : checksum);
  return device.WriteParts({header, ip_len + 8}, payload);
}

Error UdpFlow::Close() {
  asio::post(executor_, [self = std::static_pointer_cast<UdpFlow>(shared_from_this())] {
    if (self->closed_) return;
    self->closed_ = true;
    self->queue_.close();
    self->idle_.cancel();
    if (self->on_close_) self->on_close_(self->key_);
  });
  return {};
}

}  // namespace quorlane::tun
