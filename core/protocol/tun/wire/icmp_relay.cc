/*
 * Carries pings between a client and one destination: an echo request is sent again from a local
 * ICMP socket, and the answer is rebuilt as a whole IP packet for route_context_. Open prepares
 * the socket and starts ReadTask, which waits for replies until Close or the idle time-out and
 * then closes the descriptor. WritePacket sends on its caller's thread but posts the client's
 * address and identifier to the socket's executor, where ReadTask and Reply use them. The
 * identifier is changed on the way out and restored on the way back, which is how a reply is
 * matched to its relay.
 */
#include "core/protocol/tun/wire/icmp_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/common/network/as_tuple.h"
#include "core/common/network/task_group.h"

namespace quorlane::tun {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using network::kTuple;
constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0, kEchoRequest6 = 128, kEchoReply6 = 129;

// Reads errno, so it must run before any call that may change it; the error paths below build the
// error first and close the descriptor afterwards.
Error Errno(const char* what) { return Error::New(std::string(what) + ": " + std::strerror(errno)); }

// The port stays 0 from the zeroed storage; in a bind of an ICMP datagram socket that lets the
// kernel choose the identifier. `len` is set to the size for the family, not to the size of the
// storage.
sockaddr_storage SockAddr(const network::Socksaddr::Address& addr, socklen_t& len) {
  sockaddr_storage ss{};
  if (addr.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    auto bytes = addr.to_v4().to_bytes();
    std::memcpy(&in->sin_addr, bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    auto bytes = addr.to_v6().to_bytes();
    std::memcpy(&in6->sin6_addr, bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

// The identifier masks of raw sockets, one per relay, never 0, from a
// random start so that two processes do not walk the same ones.
uint16_t NextRawEchoIdMask() {
  // The counter wraps from 0xffff to 0; the loop then skips the 0, since a zero mask would leave
  // the client's identifier unchanged.
  static std::atomic<uint16_t> next{static_cast<uint16_t>(std::random_device{}())};
  for (;;)
    if (uint16_t mask = next.fetch_add(1, std::memory_order_relaxed)) return mask;
}

// The IPv4 ICMP checksum after the 16-bit word `from` became `to`.
uint16_t ChecksumAfterWordChange(uint16_t checksum, uint16_t from, uint16_t to) {
  // One's-complement arithmetic: the old word is taken out by adding its inverse. With checksum
  // 0xf000, from 0x1234 and to 0x12cb: 0x0fff + 0xedcb + 0x12cb = 0x11095, which folds to 0x1096
  // and inverts to 0xef69.
  uint32_t sum = static_cast<uint16_t>(~checksum) + static_cast<uint32_t>(static_cast<uint16_t>(~from)) + to;
  sum = (sum & 0xffff) + (sum >> 16);
  // The first fold can carry again: 0x1ffff becomes 0x10000, and only the second fold brings it to
  // 1.
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

Result<std::shared_ptr<IcmpRelay>> IcmpRelay::Open(const network::Executor& executor,
                                                   const network::Socksaddr::Address& destination,
                                                   const network::SocketDialSettings& settings,
                                                   std::shared_ptr<adapter::DirectRouteContext> route_context,
                                                   std::chrono::nanoseconds timeout) {
  const bool v6 = destination.is_v6();
  const int family = v6 ? AF_INET6 : AF_INET;
  const int proto = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  bool raw = false;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  // Only a refusal for lack of permission leads to the raw socket; any other failure, such as an
  // unsupported family, is returned as it is.
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    raw = true;
    fd = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  }
  if (fd < 0) return Errno("open icmp socket");
  // The hooks run before the bind and before anything is sent, so what they set on the socket
  // holds from the first request on. Until the relay is constructed the descriptor belongs to this
  // function, and each error return has to close it.
  if (settings.control) {
    if (Error err = settings.control->Run(v6 ? "icmp6" : "icmp4", network::Socksaddr(destination, 0).String(), fd)) {
      ::close(fd);
      return err;
    }
  }
  // A datagram socket gets its identifier when it is bound: bind it now,
  // to the any address when no local one is set, so the identifier can be
  // read before the first request.
  const bool has_local = settings.local && settings.local->is_v6() == v6;
  // A raw socket needs no bind for its identifier, which comes from the mask, so it is bound only
  // to a configured local address. A local address of the other family is ignored.
  if (has_local || !raw) {
    network::Socksaddr::Address any = v6 ? network::Socksaddr::Address(boost::asio::ip::address_v6::any())
                                         : network::Socksaddr::Address(boost::asio::ip::address_v4::any());
    socklen_t len = 0;
    auto local = SockAddr(has_local ? *settings.local : any, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), len) < 0) {
      Error err = Errno("bind icmp socket");
      ::close(fd);
      return err;
    }
  }
  // From here the descriptor belongs to the relay's socket_ and must not be closed here any more.
  auto relay = std::make_shared<IcmpRelay>(executor, fd, raw, destination, std::move(route_context), timeout);
  // Ends with the relay's close or idle time-out.
  network::SpawnConnectionTask(executor, relay->ReadTask(relay));
  return relay;
}

IcmpRelay::IcmpRelay(const network::Executor& executor, int fd, bool raw,
                     const network::Socksaddr::Address& destination,
                     std::shared_ptr<adapter::DirectRouteContext> route_context, std::chrono::nanoseconds timeout)
    : socket_(executor, fd),
      idle_(executor),
      raw_(raw),
      v6_(destination.is_v6()),
      destination_(ToBytes(destination)),
      route_context_(std::move(route_context)),
      timeout_(timeout),
      last_(std::chrono::steady_clock::now()) {
  if (raw_) {
    raw_id_mask_ = NextRawEchoIdMask();
  } else {
    // The kernel sets the echo identifier to the socket's own.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // For an ICMP datagram socket the port field holds the echo identifier. It is set only once
    // the socket is bound, so Open binds before it constructs the relay.
    socket_id_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
}

IcmpRelay::~IcmpRelay() {
  boost::system::error_code ec;
  socket_.close(ec);
}

Error IcmpRelay::WritePacket(std::span<const uint8_t> data) {
  if (closed_) return ErrClosed();
  Packet packet;
  // Parsing only reads.
  if (!packet.Parse({const_cast<uint8_t*>(data.data()), data.size()}) || packet.L4Len() < 8)
    return Error::New("not an echo request");
  uint8_t* icmp = packet.L4();
  if (icmp[0] != (v6_ ? kEchoRequest6 : kEchoRequest4)) return Error::New("not an echo request");
  // Replies go on the socket's thread; the request comes from the stack's.
  IPBytes client = packet.SrcBytes();
  // The identifier is at offset 4 of the echo header, after type, code and checksum.
  const uint16_t id = Load16(icmp + 4);
  socklen_t len = 0;
  auto to = SockAddr(FromBytes(destination_, v6_), len);
  // The three fields are written only on the socket's executor, so ReadTask and Reply can read
  // them without a lock. The shared pointer keeps the relay alive until the handler has run.
  asio::post(socket_.get_executor(), [self = shared_from_this(), client, id] {
    self->client_ = client;
    self->client_id_ = id;
    self->last_ = std::chrono::steady_clock::now();
  });
  // The request leaves with our identifier: a datagram socket puts in its
  // own and the checksum; a raw one sends the header as given here, so an
  // IPv4 checksum follows the change (ICMPv6 checksums are the kernel's).
  const uint16_t our_id = raw_ ? id ^ raw_id_mask_ : socket_id_;
  // The header is changed in a copy, because `data` is the caller's and const; the payload is sent
  // from its place as the second part.
  std::array<uint8_t, 8> header;
  std::memcpy(header.data(), icmp, header.size());
  Store16(header.data() + 4, our_id);
  if (raw_ && !v6_) Store16(header.data() + 2, ChecksumAfterWordChange(Load16(icmp + 2), id, our_id));
  iovec parts[2] = {{header.data(), header.size()}, {icmp + header.size(), packet.L4Len() - header.size()}};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = len;
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  // When the socket's buffer is full the request is dropped without an error, as a busy network
  // would do.
  if (::sendmsg(socket_.native_handle(), &message, 0) < 0 && errno != EAGAIN) return Errno("send icmp");
  return {};
}

void IcmpRelay::Close() {
  // Only the first call posts. The flag is set before the post, so ReadTask either sees it at its
  // loop test or is woken from its wait by the cancel; the descriptor itself is closed by
  // ReadTask, on its own thread.
  if (closed_.exchange(true)) return;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.cancel(ec);
    self->idle_.cancel();
  });
}

// The `self` parameter lives in the coroutine frame and keeps the relay alive for as long as the
// task runs.
network::Task<void> IcmpRelay::ReadTask(std::shared_ptr<IcmpRelay> self) {
  (void)self;
  std::vector<uint8_t> buffer(65536);
  while (!closed_) {
    // Traffic moves last_ but not a running timer. With a 30 s time-out and a request at 20 s, the
    // timer still fires at 30 s, finds 10 s of idleness, and is set again for 50 s.
    idle_.expires_at(last_ + timeout_);
    auto result = co_await (socket_.async_wait(asio::posix::descriptor_base::wait_read, kTuple) ||
                            idle_.async_wait(kTuple));
    if (closed_) break;
    if (result.index() == 1) {
      if (std::chrono::steady_clock::now() - last_ >= timeout_) break;
      continue;
    }
    // One readiness event may stand for several messages, so the socket is read until recvfrom
    // fails, normally because it is empty.
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(socket_.native_handle(), buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) break;
      uint8_t* icmp = buffer.data();
      size_t len = static_cast<size_t>(n);
      const uint8_t* peer;
      if (v6_) {
        peer = reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr.s6_addr;
      } else {
        peer = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr);
        // A raw IPv4 socket gives the IP header too.
        if (raw_) {
          // The header length is counted in 32-bit words: 5 means 20 bytes, and more when there
          // are IP options.
          const size_t ihl = (icmp[0] & 0x0f) * 4u;
          if (len < ihl) continue;
          icmp += ihl;
          len -= ihl;
        }
      }
      // The socket is not connected, so messages of other hosts can arrive too. The length test
      // also covers the echo header that Reply reads unchecked.
      if (len < 8 || std::memcmp(peer, destination_.bytes, v6_ ? 16 : 4) != 0) continue;
      Reply(icmp, len);
    }
  }
  // After an idle time-out nobody has called Close, so the flag is set here to make WritePacket
  // fail and IsClosed report it.
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

// Runs on the socket's executor with at least 8 bytes at `icmp`, and changes them in place before
// copying them behind a new IP header.
void IcmpRelay::Reply(uint8_t* icmp, size_t len) {
  if (icmp[0] != (v6_ ? kEchoReply6 : kEchoReply4)) return;
  // A raw socket sees every echo reply of the machine: only ours.
  if (Load16(icmp + 4) != (raw_ ? client_id_ ^ raw_id_mask_ : socket_id_)) return;
  // Only a matching reply gets this far, so other ICMP traffic does not keep the relay open.
  last_ = std::chrono::steady_clock::now();
  Store16(icmp + 4, client_id_);
  // The checksum field must be zero while the sum is taken; the new value goes in at the end.
  Store16(icmp + 2, 0);
  if ((v6_ ? 40 : 20) + len > reply_.size()) return;
  std::span<uint8_t> packet(reply_.data(), (v6_ ? 40 : 20) + len);
  std::memset(packet.data(), 0, v6_ ? 40 : 20);
  uint8_t* ip = packet.data();
  const size_t n = v6_ ? 16 : 4;
  if (v6_) {
    ip[0] = 0x60;
    // IPv6 counts only the payload, IPv4 the header as well: for a 64-byte echo message the fields
    // hold 64 and 84.
    Store16(ip + 4, static_cast<uint16_t>(len));
    ip[6] = kProtoICMPv6;
    ip[7] = 64;
    // The packet comes from the pinged destination and goes to the client, whatever local address
    // the socket used.
    std::memcpy(ip + 8, destination_.bytes, n);
    std::memcpy(ip + 24, client_.bytes, n);
  } else {
    ip[0] = 0x45;
    Store16(ip + 2, static_cast<uint16_t>(packet.size()));
    ip[8] = 64;
    ip[9] = kProtoICMP;
    std::memcpy(ip + 12, destination_.bytes, n);
    std::memcpy(ip + 16, client_.bytes, n);
    // Comes after the other header fields because it covers them, with its own field still zero
    // from the memset.
    Store16(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, ip, 20))));
  }
  uint8_t* out = ip + (v6_ ? 40 : 20);
  std::memcpy(out, icmp, len);
  uint32_t sum = 0;
  if (v6_) {
    // ICMPv6 sums a pseudo header of both addresses, the length and the protocol number; ICMP over
    // IPv4 covers the message alone.
    sum = ChecksumAdd(sum, destination_.bytes, n);
    sum = ChecksumAdd(sum, client_.bytes, n);
    sum += kProtoICMPv6 + static_cast<uint32_t>(len);
  }
  Store16(out + 2, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(sum, out, len))));
  (void)route_context_->WritePacket(packet);  // a reply the device cannot take is lost, as on a wire
}

}  // namespace quorlane::tun
