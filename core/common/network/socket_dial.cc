/*
 * Opens TCP and UDP sockets with the configured options and hands them to Asio. Dials go through
 * Prepare, which sets options, runs the control hooks and binds before connecting, since several
 * of these settings have no effect or fail later. TCP dials then connect the raw descriptor and,
 * while the handshake is pending, wait in AwaitConnected for the outcome, the context or the
 * time-out. ListenUdpWith does its own setup because it picks the address family itself.
 */
#include "core/common/network/socket_dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "core/common/context_asio.h"
#include "core/common/network/errors.h"
#include "core/common/network/sockopt.h"

#ifndef IPPROTO_MPTCP
// Older system headers lack the name; whether the kernel supports the protocol shows when Prepare
// opens the socket.
#define IPPROTO_MPTCP 262
#endif

namespace quorlane::network {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Owns a descriptor until it is handed to an Asio socket.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor no longer closes what the caller now owns.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The kernel takes whole seconds and refuses 0, so fractions are cut and the result is at least 1:
// 500 ms gives 1, 2.9 s gives 2.
int Seconds(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 1 ? 1 : static_cast<int>(s);
}

// Keep-alive is switched off explicitly when disabled. An idle time or interval of zero or less
// leaves the system's value in place.
Error ApplyKeepAlive(int fd, const KeepAliveSettings& keep_alive) {
  if (!keep_alive.enabled) {
    if (int err = SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 0)) return SysError("SETSOCKOPT SO_KEEPALIVE", err);
    return {};
  }
  if (int err = SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return SysError("SETSOCKOPT SO_KEEPALIVE", err);
  if (keep_alive.idle.count() > 0)
    if (int err = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(keep_alive.idle)))
      return SysError("SETSOCKOPT TCP_KEEPIDLE", err);
  if (keep_alive.interval.count() > 0)
    if (int err = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(keep_alive.interval)))
      return SysError("SETSOCKOPT TCP_KEEPINTVL", err);
  return {};
}

// The port stays 0 from the zeroed structure, so the kernel chooses one. Address bytes are already
// in network order and are copied as they are.
Error BindLocal(int fd, const Socksaddr::Address& local) {
  if (local.is_v4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    auto bytes = local.to_v4().to_bytes();
    std::memcpy(&sa.sin_addr, bytes.data(), bytes.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return ErrnoError(errno);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    auto v6 = local.to_v6();
    auto bytes = v6.to_bytes();
    std::memcpy(&sa.sin6_addr, bytes.data(), bytes.size());
    // A link-local address needs its scope to name the interface it belongs to.
    sa.sin6_scope_id = v6.scope_id();
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return ErrnoError(errno);
  }
  return {};
}

// Opens the socket and runs everything that comes before connect: options,
// hooks and the local bind. `op` names the dial in errors ("dial tcp").
Result<int> Prepare(const SocketDialSettings& settings, bool v6, bool stream, std::string_view op,
                    const std::string& target) {
  const int family = v6 ? AF_INET6 : AF_INET;
  // Non-blocking, so that connect returns at once instead of stalling the I/O thread.
  const int type = (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int raw = -1;
  if (stream && settings.multipath) {
    raw = ::socket(family, type, IPPROTO_MPTCP);
    // These three errors mean that multipath is not available here, and the dial goes on with
    // plain TCP below. Others, such as running out of descriptors, end it.
    if (raw < 0 && errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT)
      return Wrap(std::string(op) + " " + target, ErrnoError(errno));
  }
  if (raw < 0) raw = ::socket(family, type, 0);
  if (raw < 0) return Wrap(std::string(op) + " " + target, ErrnoError(errno));
  // From here on each early return closes the descriptor.
  Fd fd(raw);
  if (stream) {
    if (Error err = ApplyKeepAlive(fd.get(), settings.keep_alive)) return err;
    if (settings.fast_open)
      if (int err = SetIntOption(fd.get(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1))
        return SysError("SETSOCKOPT TCP_FASTOPEN_CONNECT", err);
  }
  // Runs before bind and connect, so a hook can still set options that must precede them.
  if (settings.control) {
    const char* network = stream ? (v6 ? "tcp6" : "tcp4") : (v6 ? "udp6" : "udp4");
    if (Error err = settings.control->Run(network, target, fd.get())) return err;
  }
  if (settings.local) {
    // Delays the choice of port from bind to connect, when the destination is known, so that
    // connections to different destinations can share a local port.
    if (settings.bind_address_no_port)
      if (int err = SetIntOption(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1))
        return SysError("SETSOCKOPT IP_BIND_ADDRESS_NO_PORT", err);
    if (Error err = BindLocal(fd.get(), *settings.local)) return Wrap(std::string(op) + " " + target, err);
  }
  // The caller owns the descriptor now and has to close it if Asio does not take it.
  return fd.release();
}

// A prepared TCP socket to `destination` (an unmapped IP address) held by
// Asio, not yet connected.
Result<tcp::socket> OpenTcp(const Executor& executor, const SocketDialSettings& settings,
                            const Socksaddr& destination, const std::string& target) {
  const bool v6 = destination.Addr().is_v6();
  auto prepared = Prepare(settings, v6, true, "dial tcp", target);
  if (!prepared) return prepared.error();
  tcp::socket socket(executor);
  boost::system::error_code ec;
  // Asio owns the descriptor only if this succeeds, so the failure path closes it by hand. The
  // protocol has to match the family Prepare used.
  socket.assign(v6 ? tcp::v6() : tcp::v4(), *prepared, ec);
  if (ec) {
    ::close(*prepared);
    return Wrap("dial tcp " + target, FromErrorCode(ec));
  }
  return socket;
}

// The connect time-out as a timer; one that never fires without a time-out.
void ArmConnectTimer(asio::steady_timer& timer, const SocketDialSettings& settings) {
  if (settings.connect_timeout.count() > 0)
    timer.expires_after(settings.connect_timeout);
  else
    timer.expires_at(asio::steady_timer::time_point::max());
}

// Whether the socket's connection is established, asked in one call: an
// established connection has no error to ask for.
bool Established(int fd) {
  // A failed query also counts as not established; AwaitConnected then finds out through poll.
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

// Waits until a connect begun on `socket` has ended, and gives its outcome.
// A local destination has usually answered inside the connect call itself,
// so the socket is asked first: such a dial takes no round through the
// reactor, no timer and no race of waits.
Task<Error> AwaitConnected(const Context& ctx, tcp::socket& socket, const SocketDialSettings& settings,
                           const std::string& target) {
  using namespace asio::experimental::awaitable_operators;
  if (Established(socket.native_handle())) co_return Error{};
  pollfd ready{socket.native_handle(), POLLOUT, 0};
  // The zero time-out makes this a mere look that does not block the thread. A result other than 1
  // leads to the asynchronous wait.
  if (::poll(&ready, 1, 0) != 1) {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer timer(socket.get_executor());
    ArmConnectTimer(timer, settings);
    // The tuple form matters: `||` waits for the first success and counts an exception as failure,
    // so a throwing wait would leave the race running. As a tuple, an error ends it too. The
    // losing waits are cancelled before the result arrives.
    auto waited =
        co_await (socket.async_wait(tcp::socket::wait_write, kTuple) || WaitDone(ctx) || timer.async_wait(kTuple));
    // The index follows the order of the operands above: 0 is the socket, 1 the context, 2 the
    // timer.
    if (waited.index() == 1) co_return ctx.Err() ? ctx.Err() : ErrCanceled();
    if (waited.index() == 2) co_return Wrap("dial tcp " + target, ErrTimeout());
    auto [wait_ec] = std::get<0>(waited);
    if (wait_ec) co_return Wrap("dial tcp " + target, FromErrorCode(wait_ec));
  }
  // Writable: connected, or refused, as the socket's error tells.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  // If the query itself fails, its errno stands in for the connect error, so the failure is still
  // reported.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error) co_return Wrap("dial tcp " + target, FromErrno(so_error));
  co_return Error{};
}

}  // namespace

// `settings` is a reference used after suspensions, so the caller must keep it alive until the
// task ends. Names are refused here: resolving them has to happen earlier.
Task<Result<std::shared_ptr<TcpConn>>> DialTcpWith(Context ctx, const SocketDialSettings& settings,
                                                   Socksaddr destination) {
  if (!destination.IsIP()) co_return Error::New("dial tcp " + destination.String() + ": not an IP address");
  if (Error err = ctx.Err()) co_return err;
  destination = destination.Unmap();
  const std::string target = destination.String();
  auto executor = co_await asio::this_coro::executor;
  auto opened = OpenTcp(executor, settings, destination, target);
  if (!opened) co_return opened.error();
  tcp::socket socket = std::move(*opened);
  const auto endpoint = destination.TcpEndpoint();
  // A result of 0 needs no wait. With fast open and a cookie it also comes while the SYN is still
  // unsent, and the first write then starts the handshake.
  if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) != 0) {
    if (errno != EINPROGRESS) co_return Wrap("dial tcp " + target, FromErrno(errno));
    if (Error err = co_await AwaitConnected(ctx, socket, settings, target)) co_return err;
  }
  co_return TcpConn::Make(std::move(socket), std::nullopt, Socksaddr(destination.Addr(), destination.Port()));
}

Task<Result<std::shared_ptr<TcpConn>>> DialTcpFastOpen(Context ctx, const SocketDialSettings& settings,
                                                       Socksaddr destination, std::span<const std::byte> data) {
  // A copy, so the caller's settings keep their own fast-open choice.
  SocketDialSettings fast = settings;
  // Without data, fast open must be off: connect could hold back the SYN, and no send here would
  // release it.
  fast.fast_open = !data.empty();
  if (data.empty()) co_return co_await DialTcpWith(std::move(ctx), fast, std::move(destination));
  if (!destination.IsIP()) co_return Error::New("dial tcp " + destination.String() + ": not an IP address");
  if (Error err = ctx.Err()) co_return err;
  destination = destination.Unmap();
  const std::string target = destination.String();
  auto executor = co_await asio::this_coro::executor;
  auto opened = OpenTcp(executor, fast, destination, target);
  if (!opened) co_return opened.error();
  tcp::socket socket = std::move(*opened);
  // With a cookie the kernel defers the SYN to the first send, which then
  // carries the data; without one this starts an ordinary handshake.
  const auto endpoint = destination.TcpEndpoint();
  const bool deferred = ::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0;
  if (!deferred && errno != EINPROGRESS) co_return Wrap("dial tcp " + target, FromErrno(errno));

  size_t sent = 0;
  if (deferred) {
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(socket.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
    // EINPROGRESS and EAGAIN mean that no data was taken; `sent` stays 0 and the write below
    // carries all of it.
    if (n < 0 && errno != EINPROGRESS && errno != EAGAIN) co_return Wrap("dial tcp " + target, ErrnoError(errno));
    if (n > 0) sent = static_cast<size_t>(n);
  }
  // Established once writable; the socket's error tells a refusal.
  if (Error err = co_await AwaitConnected(ctx, socket, settings, target)) co_return err;
  auto conn = TcpConn::Make(std::move(socket), std::nullopt, Socksaddr(destination.Addr(), destination.Port()));
  // The kernel may take just a part: if 1400 of 2000 bytes went with the SYN, the remaining 600
  // are written here. After an ordinary handshake it is the whole span, whose bytes must therefore
  // stay valid until the task ends.
  if (sent < data.size())
    if (Error err = co_await conn->Write(data.subspan(sent))) co_return Wrap("dial tcp " + target, err);
  co_return conn;
}

// A plain function, not a coroutine, since connecting a UDP socket has no handshake to wait for.
Result<std::shared_ptr<UdpConn>> DialUdpWith(const Executor& executor, const SocketDialSettings& settings,
                                             Socksaddr destination) {
  if (!destination.IsIP()) return Error::New("dial udp " + destination.String() + ": not an IP address");
  destination = destination.Unmap();
  const std::string target = destination.String();
  const bool v6 = destination.Addr().is_v6();
  auto prepared = Prepare(settings, v6, false, "dial udp", target);
  if (!prepared) return prepared.error();
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(v6 ? udp::v6() : udp::v4(), *prepared, ec);
  if (ec) {
    ::close(*prepared);
    return Wrap("dial udp " + target, FromErrorCode(ec));
  }
  // Sends nothing: it fixes the peer, so the kernel delivers only datagrams from that address. On
  // failure the socket's destructor closes the descriptor.
  socket.connect(destination.UdpEndpoint(), ec);
  if (ec) return Wrap("dial udp " + target, FromErrorCode(ec));
  return UdpConn::Make(std::move(socket));
}

Result<std::shared_ptr<UdpPacketConn>> ListenUdpWith(const Executor& executor, const ControlChain* control,
                                                     std::optional<Socksaddr::Address> local, bool dual_stack) {
  // A given local address decides the family; `dual_stack` counts only without one.
  bool v6 = local ? local->is_v6() : dual_stack;
  int raw = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (raw < 0 && v6 && !local) {
    // No IPv6 on this machine: any IPv4 address does.
    v6 = false;
    raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  // Computed after the fallback, so the wildcard matches the family of the socket that was opened.
  Socksaddr::Address any =
      v6 ? Socksaddr::Address(asio::ip::address_v6::any()) : Socksaddr::Address(asio::ip::address_v4::any());
  const std::string text = Socksaddr(local.value_or(any), 0).String();
  if (raw < 0) return Wrap("listen udp " + text, ErrnoError(errno));
  Fd fd(raw);
  // Lets the IPv6 wildcard socket receive IPv4 too, as mapped addresses. It has to be set before
  // the bind, and a specific local address does not need it.
  if (v6 && !local)
    if (int err = SetIntOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0)) return SysError("SETSOCKOPT IPV6_V6ONLY", err);
  if (control)
    if (Error err = control->Run(v6 ? "udp6" : "udp4", text, fd.get())) return err;
  if (Error err = BindLocal(fd.get(), local.value_or(any))) return Wrap("listen udp " + text, err);
  udp::socket socket(executor);
  boost::system::error_code ec;
  // `fd` stays the owner until the assign has succeeded, so an error return still closes the
  // descriptor. The release afterwards keeps it from being closed twice.
  socket.assign(v6 ? udp::v6() : udp::v4(), fd.get(), ec);
  if (ec) return Wrap("listen udp " + text, FromErrorCode(ec));
  fd.release();
  return UdpPacketConn::Make(std::move(socket));
}

}  // namespace quorlane::network
