/*
 * Implements UDP sockets as packet connections with a destination per datagram and as connected
 * datagram streams, plus an adapter that gives a connected stream the packet interface. The
 * coroutine paths check closed_ and the deadline, wait through Asio with the deadline's
 * cancellation slot, and check closed_ again; the batched and control-message paths try the system
 * call first and wait only when it would block. Sends from other threads bypass Asio and are
 * counted by AnywhereSenders. Close sets closed_ first and then waits for that count to reach zero
 * before it releases the descriptor.
 */
#include "core/common/network/udp_conn.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/network/as_tuple.h"
#include "core/common/network/socket_census.h"

namespace quorlane::network {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {


// An executor of another type than io_context's gives false, so CloseAnywhere posts the close
// instead of doing it in place.
bool OnThread(const Executor& executor) {
  if (auto* ex = executor.target<asio::io_context::executor_type>()) return ex->running_in_this_thread();
  return false;
}

// Closes at once on the socket's own thread. From elsewhere it shuts the socket down to wake
// pending operations and posts the real close, because an Asio socket must not be closed while its
// own thread may be using it. Callers set their closed flag before coming here.
template <typename Socket>
void CloseAnywhere(const Executor& executor, Socket& socket, const AnywhereSenders& senders,
                   std::shared_ptr<void> keep) {
  if (OnThread(executor)) {
    // A sender may be inside a system call on this descriptor. Closing it now would free the
    // number, and a socket opened meanwhile could take it and receive the datagram.
    senders.WaitIdle();
    boost::system::error_code ec;
    socket.close(ec);
    return;
  }
  ::shutdown(socket.native_handle(), SHUT_RDWR);
  // The socket and the counter are captured by reference and belong to the connection; keep holds
  // that connection until the handler has run.
  asio::post(executor, [&socket, &senders, keep = std::move(keep)] {
    senders.WaitIdle();
    boost::system::error_code ec;
    socket.close(ec);
  });
}

// EINTR is included because the direct senders do not loop: they give up on the attempt and leave
// the datagram to the caller.
bool UdpSendWouldWait(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

// Yields instead of sleeping, as the wait is expected to be short. The acquire load makes what a
// sender did before leaving visible here.
void AnywhereSenders::WaitIdle() const {
  // Senders are inside one non-blocking system call.
  while (count_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

// Tries one send from the calling thread. An empty optional means nothing was sent, because the
// connection is closing or the send would block, and the caller has to choose another way; an
// empty Error means it was sent; another Error is a real failure.
std::optional<Error> UdpPacketConn::TrySendAnywhere(std::span<const std::byte> data, const Socksaddr& destination) {
  if (!destination.IsIP()) return Error::New("write to " + destination.String() + ": not an IP address");
  udp::endpoint to = destination.UdpEndpoint();
  if (v6_ && to.address().is_v4())
    to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  // Between Enter and Leave the descriptor stays open, since closing waits for the count. Every
  // path after a successful Enter has to reach Leave, or WaitIdle spins forever.
  if (!senders_.Enter(closed_)) return std::nullopt;
  const ssize_t n = ::sendto(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             to.data(), socklen_t(to.size()));
  // Saved before Leave so that nothing run in between can change errno.
  const int err = errno;
  senders_.Leave();
  if (n >= 0) return Error{};
  if (UdpSendWouldWait(err)) return std::nullopt;
  return FromErrno(err);
}

// Has the same three outcomes as TrySendAnywhere, but the socket is connected, so the kernel
// supplies the destination.
std::optional<Error> UdpConn::TryWriteAnywhere(std::span<const std::byte> data) {
  if (!senders_.Enter(closed_)) return std::nullopt;
  const ssize_t n = ::send(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  const int err = errno;
  senders_.Leave();
  if (n >= 0) return Error{};
  if (UdpSendWouldWait(err)) return std::nullopt;
  return FromErrno(err);
}

std::shared_ptr<UdpPacketConn> UdpPacketConn::Make(Socket socket) {
  return std::make_shared<UdpPacketConn>(std::move(socket));
}

UdpPacketConn::UdpPacketConn(Socket socket) : executor_(socket.get_executor()), socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.native_non_blocking(true, ec);
  auto local = socket_.local_endpoint(ec);
  if (!ec) {
    local_ = Socksaddr::FromEndpoint(local);
    // Remembers the socket's family: the send paths map IPv4 destinations to IPv6 form when it is
    // set.
    v6_ = local.address().is_v6();
  }
  layer_.segmented = this;
  CountSocketOpened();
}

UdpPacketConn::~UdpPacketConn() { CountSocketClosed(); }

// Receives one datagram into the free space of the buffer. That space has to be large enough,
// because the kernel drops the part of a datagram that does not fit.
Task<Result<Socksaddr>> UdpPacketConn::ReadPacket(Buffer& buffer) {
  if (IsClosed()) co_return ErrClosed();
  if (read_deadline_.Expired()) co_return ErrTimeout();
  auto space = buffer.FreeSpace();
  udp::endpoint from;
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(space.data(), space.size()), from,
                                                     asio::bind_cancellation_slot(read_deadline_.Begin(), kTuple));
  ec = read_deadline_.Finish(ec);
  // Tested before ec, so a datagram that arrived as the connection closed is dropped and the
  // caller sees the closed error.
  if (IsClosed()) co_return ErrClosed();
  if (ec) co_return FromErrorCode(ec);
  buffer.Extend(n);
  // Undoes the v4-mapped form that an IPv6 socket reports for IPv4 peers, so a source compares
  // equal to the plain address.
  co_return Socksaddr::FromEndpoint(from).Unmap();
}

// Receives one datagram with its control messages, which go into the caller's span. The socket is
// read first and waited on only when empty, so the read deadline acts through WaitReadable and
// does not stop a datagram already queued.
Task<Result<UdpPacketConn::ControlRead>> UdpPacketConn::ReadPacketWithControl(Buffer& buffer,
                                                                             std::span<std::byte> control) {
  for (;;) {
    if (IsClosed()) co_return ErrClosed();
    auto space = buffer.FreeSpace();
    iovec iov{space.data(), space.size()};
    sockaddr_storage from{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    // Goes in as the size of the span and comes back as the bytes the kernel filled, which is the
    // length returned to the caller.
    message.msg_controllen = control.size();
    ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
    if (n >= 0) {
      buffer.Extend(static_cast<size_t>(n));
      udp::endpoint endpoint;
      // Limited to the larger of the two IP address structures, so the copy stays within the
      // endpoint.
      const size_t name_len = std::min<size_t>(message.msg_namelen, sizeof(sockaddr_in6));
      std::memcpy(endpoint.data(), &from, name_len);
      endpoint.resize(name_len);
      co_return ControlRead{Socksaddr::FromEndpoint(endpoint).Unmap(), message.msg_controllen};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return ErrnoError(errno);
    // Readiness is only a hint, so after a successful wait the loop tries the call again.
    if (Error err = co_await WaitReadable()) co_return err;
  }
}

Task<Error> UdpPacketConn::WritePacket(Buffer& buffer, const Socksaddr& destination) {
  if (IsClosed()) co_return ErrClosed();
  if (!destination.IsIP()) co_return Error::New("write to " + destination.String() + ": not an IP address");
  if (write_deadline_.Expired()) co_return ErrTimeout();
  udp::endpoint to = destination.UdpEndpoint();
  // The kernel does not take a plain IPv4 address on an IPv6 socket, so it is rewritten to its
  // v4-mapped form.
  if (v6_ && to.address().is_v4())
    to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(buffer.Data(), buffer.Len()), to,
                                                asio::bind_cancellation_slot(write_deadline_.Begin(), kTuple));
  ec = write_deadline_.Finish(ec);
  if (ec && IsClosed()) co_return ErrClosed();
  co_return FromErrorCode(ec);
}

// Checks and maps a destination for WriteSegments, once for a whole run of datagrams.
Result<udp::endpoint> UdpPacketConn::Destination(const Socksaddr& destination) const {
  if (!destination.IsIP()) return Error::New("write to " + destination.String() + ": not an IP address");
  udp::endpoint to = destination.UdpEndpoint();
  if (v6_ && to.address().is_v4())
    to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  return to;
}

// Sends data as a run of datagrams of segment bytes, the last one possibly shorter. The kernel
// cuts the run up itself where it supports GSO; otherwise the loop sends piece by piece. If a
// piece fails in the loop, those before it have already gone out.
Task<Error> UdpPacketConn::WriteSegments(std::span<const std::byte> data, size_t segment,
                                         const Socksaddr& destination) {
  if (IsClosed()) co_return ErrClosed();
  auto to = Destination(destination);
  if (!to) co_return to.error();
  // Zero means the data is one datagram. With empty data as well, the loop below does not run and
  // the call succeeds without sending.
  if (segment == 0) segment = data.size();
  // One datagram, or a kernel without GSO: datagram by datagram.
  if (data.size() <= segment || gso_ == Offload::kOff) {
    // With 3000 bytes and a segment of 1200, the pieces start at 0, 1200 and 2400 and are 1200,
    // 1200 and 600 bytes long.
    for (size_t at = 0; at < data.size(); at += segment) {
      size_t n = std::min(segment, data.size() - at);
      // Checked for each piece, so a deadline that passes midway stops the rest of the run.
      if (write_deadline_.Expired()) co_return ErrTimeout();
      auto [ec, sent] = co_await socket_.async_send_to(asio::buffer(data.data() + at, n), *to,
                                                       asio::bind_cancellation_slot(write_deadline_.Begin(), kTuple));
      ec = write_deadline_.Finish(ec);
      if (ec && IsClosed()) co_return ErrClosed();
      if (ec) co_return FromErrorCode(ec);
    }
    co_return Error{};
  }
  // The cast only satisfies iovec, which has no const form; sendmsg does not write to the data.
  iovec iov{const_cast<std::byte*>(data.data()), data.size()};
  // CMSG_SPACE counts the trailing padding and sizes the array, while CMSG_LEN below leaves it
  // out, as cmsg_len requires. The alignment lets the array be accessed as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr message{};
  message.msg_name = to->data();
  message.msg_namelen = static_cast<socklen_t>(to->size());
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&message);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t size = static_cast<uint16_t>(segment);
  // The kernel expects the segment size as a 16-bit value in the message's data.
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  for (;;) {
    if (IsClosed()) co_return ErrClosed();
    if (write_deadline_.Expired()) co_return ErrTimeout();
    ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
    if (n >= 0) {
      // From here on an error such as EINVAL is reported as a failure of this send, no longer
      // taken as a sign of missing GSO.
      gso_ = Offload::kOn;
      co_return Error{};
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The socket has no room: wait until it is writable, then offer the whole run again, as none
      // of it was accepted.
      auto [ec] = co_await socket_.async_wait(udp::socket::wait_write,
                                              asio::bind_cancellation_slot(write_deadline_.Begin(), kTuple));
      ec = write_deadline_.Finish(ec);
      if (IsClosed()) co_return ErrClosed();
      if (ec) co_return FromErrorCode(ec);
      continue;
    }
    // No GSO on this kernel or device: the first try tells, then the
    // run goes datagram by datagram.
    if (gso_ == Offload::kUntried && (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
      gso_ = Offload::kOff;
      // The refused call sent nothing, so the run can start from its beginning. With gso_ now
      // kOff, the nested call takes the loop and cannot return to this point.
      co_return co_await WriteSegments(data, segment, destination);
    }
    co_return ErrnoError(err);
  }
}

// Receives one datagram, or several from one source that the kernel joined, and sets segment to
// the length at which the caller has to cut them. For example, 3000 bytes with a segment of 1200
// are datagrams of 1200, 1200 and 600 bytes.
Task<Result<Socksaddr>> UdpPacketConn::ReadSegments(Buffer& buffer, size_t& segment) {
  // Joining is requested once, on the first call. If the kernel refuses, reads still work and
  // deliver one datagram at a time.
  if (gro_ == Offload::kUntried) {
    int on = 1;
    gro_ = ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0 ? Offload::kOn : Offload::kOff;
  }
  for (;;) {
    if (IsClosed()) co_return ErrClosed();
    if (read_deadline_.Expired()) co_return ErrTimeout();
    auto space = buffer.FreeSpace();
    iovec iov{space.data(), space.size()};
    sockaddr_storage from{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
    if (n >= 0) {
      buffer.Extend(static_cast<size_t>(n));
      // Without a UDP_GRO message the bytes are a single datagram, so its whole length is the
      // segment.
      segment = static_cast<size_t>(n);
      for (cmsghdr* cm = CMSG_FIRSTHDR(&message); cm; cm = CMSG_NXTHDR(&message, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int size = 0;
          // Copied out instead of read through a cast pointer, which would depend on the alignment
          // of the message's data.
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0) segment = static_cast<size_t>(size);
        }
      }
      udp::endpoint endpoint;
      const size_t name_len = std::min<size_t>(message.msg_namelen, sizeof(sockaddr_in6));
      std::memcpy(endpoint.data(), &from, name_len);
      endpoint.resize(name_len);
      co_return Socksaddr::FromEndpoint(endpoint).Unmap();
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      // A close during the call can surface as a socket error, so closed_ decides which error the
      // caller sees.
      if (IsClosed()) co_return ErrClosed();
      co_return ErrnoError(err);
    }
    auto [ec] =
        co_await socket_.async_wait(udp::socket::wait_read, asio::bind_cancellation_slot(read_deadline_.Begin(), kTuple));
    ec = read_deadline_.Finish(ec);
    if (IsClosed()) co_return ErrClosed();
    if (ec) co_return FromErrorCode(ec);
  }
}

Task<Error> UdpPacketConn::WaitReadable() {
  if (IsClosed()) co_return ErrClosed();
  if (read_deadline_.Expired()) co_return ErrTimeout();
  auto [ec] =
      co_await socket_.async_wait(udp::socket::wait_read, asio::bind_cancellation_slot(read_deadline_.Begin(), kTuple));
  ec = read_deadline_.Finish(ec);
  if (IsClosed()) co_return ErrClosed();
  co_return FromErrorCode(ec);
}

// The first caller closes and later ones return success. closed_ is set before CloseAnywhere
// because the direct senders pass it to Enter, and the shared pointer keeps this object alive for
// a posted close.
Error UdpPacketConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  CloseAnywhere(executor_, socket_, senders_, shared_from_this());
  return {};
}

Error UdpPacketConn::SetReadDeadline(TimePoint at) {
  read_deadline_.Set(executor_, at);
  return {};
}
Error UdpPacketConn::SetWriteDeadline(TimePoint at) {
  write_deadline_.Set(executor_, at);
  return {};
}

std::shared_ptr<UdpConn> UdpConn::Make(Socket socket) { return std::make_shared<UdpConn>(std::move(socket)); }

// Both addresses are read once, so they remain available after the socket has been closed; a
// failed query leaves the default value.
UdpConn::UdpConn(Socket socket) : executor_(socket.get_executor()), socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.native_non_blocking(true, ec);
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = Socksaddr::FromEndpoint(local);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = Socksaddr::FromEndpoint(remote);
  layer_.datagram = this;
  CountSocketOpened();
}

UdpConn::~UdpConn() { CountSocketClosed(); }

Task<Result<size_t>> UdpConn::Read(std::span<std::byte> out) {
  if (closed_) co_return ErrClosed();
  if (read_deadline_.Expired()) co_return ErrTimeout();
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(out.data(), out.size()),
                                                asio::bind_cancellation_slot(read_deadline_.Begin(), kTuple));
  ec = read_deadline_.Finish(ec);
  // A closed connection wins over a received datagram here, as in ReadPacket.
  if (closed_) co_return ErrClosed();
  if (ec) co_return FromErrorCode(ec);
  co_return n;
}

Task<Error> UdpConn::Write(std::span<const std::byte> data) {
  if (closed_) co_return ErrClosed();
  if (write_deadline_.Expired()) co_return ErrTimeout();
  auto [ec, n] = co_await socket_.async_send(asio::buffer(data.data(), data.size()),
                                             asio::bind_cancellation_slot(write_deadline_.Begin(), kTuple));
  ec = write_deadline_.Finish(ec);
  // Only a failed send is reported as closed; one that completed before the close keeps its
  // success.
  if (ec && closed_) co_return ErrClosed();
  co_return FromErrorCode(ec);
}

Task<Error> UdpConn::WaitReadable() {
  if (closed_) co_return ErrClosed();
  if (read_deadline_.Expired()) co_return ErrTimeout();
  auto [ec] =
      co_await socket_.async_wait(udp::socket::wait_read, asio::bind_cancellation_slot(read_deadline_.Begin(), kTuple));
  ec = read_deadline_.Finish(ec);
  if (closed_) co_return ErrClosed();
  co_return FromErrorCode(ec);
}

Error UdpConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  CloseAnywhere(executor_, socket_, senders_, shared_from_this());
  return {};
}

Error UdpConn::SetReadDeadline(TimePoint at) {
  read_deadline_.Set(executor_, at);
  return {};
}
Error UdpConn::SetWriteDeadline(TimePoint at) {
  write_deadline_.Set(executor_, at);
  return {};
}

// Opens a socket of the address's own family and binds it. Each step runs only if the one before
// succeeded, and on failure the local socket closes itself on return.
Result<std::shared_ptr<UdpPacketConn>> ListenUdp(const Executor& executor, Socksaddr bind) {
  if (!bind.IsIP()) return Error::New("listen udp " + bind.String() + ": not an IP address");
  boost::system::error_code ec;
  udp::socket socket(executor);
  socket.open(bind.Addr().is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) socket.bind(bind.UdpEndpoint(), ec);
  if (ec) return Wrap("listen udp " + bind.String(), FromErrorCode(ec));
  return UdpPacketConn::Make(std::move(socket));
}

// Connecting a UDP socket sends nothing: it fixes the peer, so that sends need no address and the
// kernel delivers only that peer's datagrams.
Result<std::shared_ptr<UdpConn>> DialUdp(const Executor& executor, Socksaddr destination) {
  if (!destination.IsIP()) return Error::New("dial udp " + destination.String() + ": not an IP address");
  boost::system::error_code ec;
  udp::socket socket(executor);
  socket.open(destination.Addr().is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) socket.connect(destination.UdpEndpoint(), ec);
  if (ec) return Wrap("dial udp " + destination.String(), FromErrorCode(ec));
  return UdpConn::Make(std::move(socket));
}

namespace {

// Presents a connection with one fixed peer as a packet connection. Each read reports remote_ as
// its source, and deadlines, waits and closing pass straight to the wrapped connection.
class BindPacketConn final : public PacketConn {
 public:
  BindPacketConn(ConnPtr conn, Socksaddr remote) : conn_(std::move(conn)), remote_(std::move(remote)) {}
  Task<Result<Socksaddr>> ReadPacket(Buffer& buffer) override {
    // Reads into the free space and extends the buffer by the count only on success, so a failed
    // read leaves its length unchanged.
    auto n = co_await conn_->Read(buffer.FreeSpace());
    if (!n.ok()) co_return n.error();
    buffer.Extend(*n);
    co_return remote_;
  }
  // The destination is ignored, since the wrapped connection has one peer. The inner task is
  // returned as it is and refers to the buffer's bytes, so the buffer has to stay alive and
  // unchanged until that task ends.
  Task<Error> WritePacket(Buffer& buffer, const Socksaddr&) override { return conn_->Write(buffer.Bytes()); }
  Task<Error> WaitReadable() override { return conn_->WaitReadable(); }
  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(TimePoint at) override { return conn_->SetReadDeadline(at); }
  Error SetWriteDeadline(TimePoint at) override { return conn_->SetWriteDeadline(at); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  ConnPtr conn_;
  Socksaddr remote_;
};

}  // namespace

PacketConnPtr NewBindPacketConn(ConnPtr conn, Socksaddr remote) {
  return std::make_shared<BindPacketConn>(std::move(conn), std::move(remote));
}

}  // namespace quorlane::network
