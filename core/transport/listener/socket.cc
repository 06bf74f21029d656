#include "core/transport/listener/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "core/common/network/control.h"
#include "core/common/network/errors.h"
#include "core/common/network/interface.h"
#include "core/common/network/sockopt.h"
#include "core/common/network/socksaddr.h"
#include "core/transport/listener/errors.h"

namespace quorlane::listener {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kDefaultKeepAliveIdle = std::chrono::seconds(300);
constexpr auto kDefaultKeepAliveInterval = std::chrono::seconds(75);

// "bind: <reason>", found as ErrBind() too.
Error BindFailure(int errnum) {
  Error err = SysError("bind", errnum);
  return Error::Annotated(err.Text(), Join({ErrBind(), err}));
}

// Where the listen is refused before any socket is opened.
Error CheckNetns(const option::ListenOptions& options) {
  if (options.netns.empty()) return {};
  return Wrap("get current netns", Error::New("not implemented"));
}

// Transparent proxying: the socket takes connections and datagrams
// addressed to any address (what a TPROXY rule hands it) and may bind a
// foreign address; a UDP socket is told each datagram's original
// destination. An IPv6 socket also sets the IPv4 options, for the IPv4
// traffic a dual-stack socket carries; only its own family's must succeed.
Error SetTransparent(int fd, bool v6, bool udp) {
  if (v6) {
    if (int err = network::SetIntOption(fd, SOL_IPV6, IPV6_TRANSPARENT, 1)) return SysError("setsockopt IPV6_TRANSPARENT", err);
    if (udp)
      if (int err = network::SetIntOption(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, 1))
        return SysError("setsockopt IPV6_RECVORIGDSTADDR", err);
  }
  if (int err = network::SetIntOption(fd, SOL_IP, IP_TRANSPARENT, 1); err && !v6) return SysError("setsockopt IP_TRANSPARENT", err);
  if (udp)
    if (int err = network::SetIntOption(fd, SOL_IP, IP_RECVORIGDSTADDR, 1); err && !v6)
      return SysError("setsockopt IP_RECVORIGDSTADDR", err);
  return {};
}

// The option steps, in order; the first failure aborts the listen.
Error ApplyOptions(int fd, const char* network, const asio::ip::address& addr, const ListenSocketOptions& options) {
  network::ControlChain chain;
  if (!options.listen.bind_interface.empty()) {
    auto finder =
        options.interface_finder ? options.interface_finder : std::make_shared<network::SystemInterfaceFinder>();
    chain.Append(network::BindToInterface(std::move(finder), options.listen.bind_interface));
  }
  // "routing_mark" has no effect on listening sockets.
  // Every TCP listener reuses its address: Linux still refuses a second
  // live listener on the port, but lets a listener take a port whose old
  // connections linger in TIME_WAIT, so a reload or restart after ordinary
  // traffic finds its port again.
  const bool tcp = std::string_view(network).starts_with("tcp");
  if (options.listen.reuse_addr || tcp) chain.Append(network::ReuseAddr());
  if (!options.listen.udp_fragment.value_or(options.listen.udp_fragment_default))
    chain.Append(network::DisableUDPFragment());
  // The hooks take the local address with its port, as a listening socket's
  // address text; the interface binding then sees that a loopback or
  // multicast listen address needs none.
  if (Error err = chain.Run(network, network::Socksaddr(addr, options.listen.listen_port).String(), fd)) return err;
  if (options.tproxy) return SetTransparent(fd, std::string_view(network).ends_with('6'), !tcp);
  return {};
}

// 0.0.0.0 listens on IPv4 only, :: on both families, any other address on
// its own family.
bool DualStack(const asio::ip::address& addr) { return addr.is_v6() && addr.to_v6().is_unspecified(); }

// The network named in listen errors: "tcp4"/"udp4" only for 0.0.0.0,
// the address that listens on IPv4 alone; "tcp"/"udp" for any other.
std::string ListenText(const char* kind, const asio::ip::address& addr, uint16_t port) {
  const bool v4_only = addr.is_v4() && addr.to_v4().is_unspecified();
  return std::string("listen ") + kind + (v4_only ? "4 " : " ") + network::Socksaddr(addr, port).String();
}

// The family setting and the option steps of a new socket; `fd` < 0 is the
// failed socket call. The caller closes the socket on failure.
Error PrepareSocket(int fd, const char* kind, const asio::ip::address& addr, const std::string& what,
                    const ListenSocketOptions& options) {
  if (fd < 0) return Wrap(what, SysError("socket", errno));
  const bool v6 = addr.is_v6();
  if (v6)
    if (int err = network::SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, DualStack(addr) ? 0 : 1))
      return Wrap(what, SysError("setsockopt", err));
  return ApplyOptions(fd, (std::string(kind) + (v6 ? "6" : "4")).c_str(), addr, options);
}

int OpenStreamFd(int family, bool multipath) {
  if (multipath) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_MPTCP);
    if (fd >= 0) return fd;
    // Plain TCP where the kernel has no multipath TCP.
  }
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

}  // namespace

const Error& ErrBind() {
  static const Error& e = *new Error(Error::New("bind"));
  return e;
}

asio::ip::address ListenAddress(const option::ListenOptions& options) {
  return options.listen ? options.listen->addr : asio::ip::address(asio::ip::address_v4::loopback());
}

namespace {

// A listening stream socket with the listen options, bound to `endpoint`.
// `join` binds into a port that a shareable socket holds; `shareable` lets
// later sockets join this one. Closed on failure.
Result<int> BindStream(const tcp::endpoint& endpoint, const ListenSocketOptions& socket_options,
                       const std::string& what, bool join, bool shareable) {
  const option::ListenOptions& options = socket_options.listen;
  const auto addr = endpoint.address();
  int fd = OpenStreamFd(addr.is_v6() ? AF_INET6 : AF_INET, options.tcp_multi_path);
  auto fail = [&](Error err) -> Error {
    ::close(fd);
    return err;
  };
  if (Error err = PrepareSocket(fd, "tcp", addr, what, socket_options)) return fail(err);
  if (!options.disable_tcp_keep_alive) {
    // Accepted connections inherit these from the listening socket.
    auto idle = options.tcp_keep_alive.value.count() ? options.tcp_keep_alive.value : kDefaultKeepAliveIdle;
    auto interval = options.tcp_keep_alive_interval.value.count() ? options.tcp_keep_alive_interval.value
                                                                  : kDefaultKeepAliveInterval;
    int idle_s = std::max<int>(1, std::chrono::duration_cast<std::chrono::seconds>(idle).count());
    int interval_s = std::max<int>(1, std::chrono::duration_cast<std::chrono::seconds>(interval).count());
    if (int err = network::SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return fail(Wrap(what, SysError("setsockopt", err)));
    network::SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s);
    network::SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_s);
  }
  if (options.tcp_fast_open)
    if (int err = network::SetIntOption(fd, IPPROTO_TCP, TCP_FASTOPEN, 1)) return fail(SysError("setsockopt(TCP_FASTOPEN)", err));
  if (join)
    if (int err = network::SetIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1)) return fail(Wrap(what, SysError("setsockopt", err)));
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
    return fail(Wrap(what, BindFailure(errno)));
  // Set after the bind, so the bind itself was an ordinary one; a socket
  // that cannot be shared simply stays alone.
  if (shareable) network::SetIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  if (::listen(fd, SOMAXCONN) != 0) return fail(Wrap(what, SysError("listen", errno)));
  return fd;
}

Result<std::shared_ptr<tcp::acceptor>> Assign(const network::Executor& executor, int fd, bool v6,
                                              const std::string& what) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  acceptor->assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Wrap(what, network::FromErrorCode(ec));
  }
  return acceptor;
}

}  // namespace

Result<std::shared_ptr<tcp::acceptor>> OpenTCP(const network::Executor& executor,
                                               const ListenSocketOptions& socket_options, bool shareable) {
  const option::ListenOptions& options = socket_options.listen;
  if (options.proxy_protocol || options.proxy_protocol_accept_no_header)
    return Error::New("Proxy Protocol is deprecated and removed in quorlane 1.6.0");
  if (Error err = CheckNetns(options)) return err;
  const auto addr = ListenAddress(options);
  const std::string what = ListenText("tcp", addr, options.listen_port);
  auto fd = BindStream(tcp::endpoint(addr, options.listen_port), socket_options, what, false, shareable);
  if (!fd) return fd.error();
  return Assign(executor, *fd, addr.is_v6(), what);
}

Result<std::shared_ptr<tcp::acceptor>> OpenTCPSibling(const network::Executor& executor,
                                                      const ListenSocketOptions& socket_options,
                                                      const tcp::endpoint& endpoint) {
  const std::string what = ListenText("tcp", endpoint.address(), endpoint.port());
  auto fd = BindStream(endpoint, socket_options, what, true, false);
  if (!fd) return fd.error();
  return Assign(executor, *fd, endpoint.address().is_v6(), what);
}

namespace {

// A datagram socket with the listen options, bound to `endpoint`, on
// `executor`; `join` and `shareable` as for BindStream.
Result<std::shared_ptr<network::UdpPacketConn>> BindDatagram(const network::Executor& executor,
                                                             const udp::endpoint& endpoint,
                                                             const ListenSocketOptions& socket_options,
                                                             const std::string& what, bool join, bool shareable) {
  const auto addr = endpoint.address();
  const bool v6 = addr.is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto fail = [&](Error err) -> Error {
    ::close(fd);
    return err;
  };
  if (Error err = PrepareSocket(fd, "udp", addr, what, socket_options)) return fail(err);
  if (join)
    if (int err = network::SetIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1)) return fail(Wrap(what, SysError("setsockopt", err)));
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
    return fail(Wrap(what, BindFailure(errno)));
  // As for a stream socket: the bind was an ordinary one.
  if (shareable) network::SetIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1);

  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(v6 ? udp::v6() : udp::v4(), fd, ec);
  if (ec) return fail(Wrap(what, network::FromErrorCode(ec)));
  return network::UdpPacketConn::Make(std::move(socket));
}

}  // namespace

Result<std::shared_ptr<network::UdpPacketConn>> OpenUDP(const network::Executor& executor,
                                                        const ListenSocketOptions& socket_options, bool shareable) {
  const option::ListenOptions& options = socket_options.listen;
  if (Error err = CheckNetns(options)) return err;
  const auto addr = ListenAddress(options);
  const std::string what = ListenText("udp", addr, options.listen_port);
  return BindDatagram(executor, udp::endpoint(addr, options.listen_port), socket_options, what, false, shareable);
}

Result<std::shared_ptr<network::UdpPacketConn>> OpenUDPSibling(const network::Executor& executor,
                                                               const ListenSocketOptions& socket_options,
                                                               const udp::endpoint& endpoint) {
  const std::string what = ListenText("udp", endpoint.address(), endpoint.port());
  return BindDatagram(executor, endpoint, socket_options, what, true, false);
}

}  // namespace quorlane::listener
