// Opening TCP and UDP sockets with per-socket settings: connect time-out,
// keep-alive, local address, Multipath TCP, TCP Fast Open and a hook chain
// run before the socket connects or binds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "core/common/context.h"
#include "core/common/network/control.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/network/udp_conn.h"

namespace quorlane::network {

struct KeepAliveSettings {
  bool enabled = true;
  std::chrono::nanoseconds idle{0};      // 0: the system's
  std::chrono::nanoseconds interval{0};  // 0: the system's
};

struct SocketDialSettings {
  std::chrono::nanoseconds connect_timeout{0};  // 0: none of its own
  KeepAliveSettings keep_alive;
  std::shared_ptr<const ControlChain> control;  // may be null
  std::optional<Socksaddr::Address> local;      // bound with port 0
  bool bind_address_no_port = false;            // leave the port to connect
  bool multipath = false;                       // plain TCP where the kernel has none
  bool fast_open = false;                       // first bytes ride on the SYN
};

// Connects a TCP socket to an IP destination; ends early when `ctx` ends,
// with "dial tcp ADDR: i/o timeout" when the time-out passes.
Task<Result<std::shared_ptr<TcpConn>>> DialTcpWith(Context ctx, const SocketDialSettings& settings,
                                                   Socksaddr destination);
// Opens a TCP connection with Fast Open, the first bytes `data` carried in
// the opening handshake when the kernel holds a cookie for the server (else
// sent right after it). Returns once the connection is established and
// `data` written; the connect time-out and `ctx` bound the wait. Empty
// `data` is an ordinary connect.
Task<Result<std::shared_ptr<TcpConn>>> DialTcpFastOpen(Context ctx, const SocketDialSettings& settings,
                                                       Socksaddr destination, std::span<const std::byte> data);
// A UDP socket connected to an IP destination.
Result<std::shared_ptr<UdpConn>> DialUdpWith(const Executor& executor, const SocketDialSettings& settings,
                                             Socksaddr destination);
// An unconnected UDP socket. With no local address it listens on any
// address of both families where the system has IPv6 (`dual_stack`), else
// on any IPv4 address.
Result<std::shared_ptr<UdpPacketConn>> ListenUdpWith(const Executor& executor, const ControlChain* control,
                                                     std::optional<Socksaddr::Address> local, bool dual_stack);

}  // namespace quorlane::network
