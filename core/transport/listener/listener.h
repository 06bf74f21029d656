// Listener: the TCP and UDP sockets of a listening inbound. It accepts
// connections (on every I/O thread, each connection staying on the thread
// that accepted it) and reads datagrams (on one socket, or on one per I/O
// thread when the inbound asks), hands them to the inbound's handlers,
// queues reply datagrams for a write-back task per socket, and closes all
// of it on Close. It does no routing.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/adapter/connection_handler.h"
#include "core/adapter/connections.h"
#include "core/adapter/inbound_context.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/system_proxy.h"
#include "core/common/network/task_group.h"
#include "core/common/network/udp_batch.h"
#include "core/common/network/udp_conn.h"
#include "core/option/listen.h"
#include "core/transport/listener/bounded_queue.h"
#include "core/transport/listener/socket.h"

namespace quorlane::network {
class TcpConn;
}

namespace quorlane::listener {

struct ListenSocketOptions;

// Takes one datagram on the read task of the UDP socket it came in on,
// `socket` (below Listener::UDPSocketCount()). With a shared read buffer
// the handler must be done with `buffer` when it returns; with fresh
// buffers (thread_unsafe_packet_writer) it may move the buffer out and
// keep it.
class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  virtual void NewPacketEx(network::Buffer& buffer, network::Socksaddr source, size_t socket) = 0;
};

// A datagram handler that also wants the datagram's control data.
class OOBPacketHandler {
 public:
  virtual ~OOBPacketHandler() = default;
  virtual void NewPacketEx(network::Buffer& buffer, std::span<const std::byte> oob, network::Socksaddr source) = 0;
};

// Queues reply datagrams; never blocks. It takes the buffer it is given
// (the buffer is empty afterwards), so callers must not reuse it.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual Error WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) = 0;
};

// Points the system's proxy setting at a listening port while it runs.
using network::SetSystemProxyFactory;
using network::SystemProxy;
using network::SystemProxyFactory;

struct Options {
  Context context;
  adapter::LoggerPtr logger;
  std::vector<std::string> network;  // acts on "tcp" and "udp"
  option::ListenOptions listen;
  // Held weakly: the inbound owns the listener. Each accepted connection
  // is handed to it on a task of its own, which ends when it is done.
  std::weak_ptr<adapter::StreamSink> conn_handler;
  std::weak_ptr<PacketHandler> packet_handler;
  std::weak_ptr<OOBPacketHandler> oob_packet_handler;  // used instead of packet_handler when set
  bool thread_unsafe_packet_writer = false;
  bool disable_packet_output = false;
  bool set_system_proxy = false;
  bool system_proxy_socks = false;
  bool tproxy = false;
  // Read UDP with a socket on every I/O thread, all sharing the port, for
  // an inbound that answers each datagram through the socket it came in
  // on (WritePacketVia). A transparent or address-sharing ("reuse_addr")
  // listener keeps one socket.
  bool udp_socket_per_thread = false;
  // Null: the platform's (SetSystemProxyFactory).
  SystemProxyFactory system_proxy;
};

// Capacity of the reply queue; replies beyond it are dropped.
inline constexpr size_t kPacketOutboundCapacity = 64;
inline constexpr size_t kUDPReadBufferSize = 16384;
inline constexpr size_t kUDPControlBufferSize = 1024;

class Listener final : public PacketWriter, public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(Options options);
  ~Listener() override;

  Error Start();
  // Closes the sockets and, off the I/O threads, returns once the
  // listener's own tasks have ended.
  Error Close();

  // Open and keep the sockets; Start calls them, and inbounds that serve a
  // socket themselves call them instead of Start.
  Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> ListenTCP();
  Result<std::shared_ptr<network::UdpPacketConn>> ListenUDP();

  // The UDP sockets Start opened, and the most it may open (what state
  // kept per socket is sized by). The kernel spreads datagrams over them
  // by source, so one source always reaches the same socket. Their count
  // is fixed at Start: a socket added to the port would move most sources
  // to another socket, away from their flows.
  size_t UDPSocketCount() const { return udp_sockets_.size(); }
  size_t MaxUDPSockets() const;

  // One more UDP socket at `local` (any port when 0) on `executor`, with
  // this listener's interface binding and address reuse; for sockets that
  // belong to one connection, such as a SOCKS UDP association's. A
  // `transparent` socket may bind a foreign address and always reuses it
  // (a transparent proxy answers from the address a client wrote to).
  Result<std::shared_ptr<network::UdpPacketConn>> ListenPacket(const network::Executor& executor,
                                                               const network::Socksaddr& local,
                                                               bool transparent = false) const;

  // The first of the listening TCP sockets; Start may open one more per
  // I/O thread on the same port.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> TCPListener() const { return tcp_listener_; }
  // The first UDP socket, the only one unless Start opened one per thread.
  std::shared_ptr<network::UdpPacketConn> UDPConn() const { return udp_conn_; }
  std::shared_ptr<network::UdpPacketConn> UDPConn(size_t socket) const;
  // The configured UDP address (port 0 stays 0).
  network::Socksaddr UDPAddr() const { return udp_addr_; }
  option::ListenOptions ListenOptions() const { return options_.listen; }
  PacketWriter& Writer() { return *this; }

  // Through the socket whose read task calls, else the first.
  Error WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  // Through socket `socket`, so that the reply leaves the socket its
  // request came in on (the first when there is no such socket).
  Error WritePacketVia(size_t socket, network::Buffer& buffer, const network::Socksaddr& destination);

 private:
  struct Record {
    network::Buffer buffer;
    network::Socksaddr destination;
  };
  // A UDP socket with its read and write-back tasks and reply queue, used
  // on the socket's own thread but for the queue.
  struct UdpSocket;
  // A listening socket and the timer of its accept back-off, both used on
  // the socket's own thread.
  struct AcceptSocket;

  Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> OpenTCPListener(const ListenSocketOptions& socket_options,
                                                                          bool shareable);
  // `self` keeps the listener alive from the spawn on.
  network::Task<void> AcceptTask(std::shared_ptr<Listener> self, AcceptSocket* socket);
  // Opens the UDP sockets of Start and starts their tasks.
  Error StartUDP();
  bool SpreadsUDP() const;
  network::Task<void> ReadTask(std::shared_ptr<Listener> self, UdpSocket* socket);
  network::Task<void> WriteBackTask(std::shared_ptr<Listener> self, UdpSocket* socket);
  Error WriteOn(UdpSocket& socket, network::Buffer& buffer, const network::Socksaddr& destination);
  void WakeWriter(UdpSocket& socket);
  // Sends the replies gathered during a run of datagrams (on the read
  // loop's thread); those the socket has no room for are queued.
  void FlushReplies(UdpSocket& socket, network::UdpSendBatch& replies);
  // Closes the UDP sockets on their threads; their errors.
  void CloseUDP(std::vector<Error>& errors);
  ListenSocketOptions SocketOptions() const;
  void ServeConnection(std::shared_ptr<network::TcpConn> conn);
  // Opens a socket of the port on `executor`, a thread the pool has just
  // added, and accepts on it.
  void AcceptOn(const network::Executor& executor);

  Options options_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> tcp_listener_;
  std::unique_ptr<SystemProxy> system_proxy_;
  std::shared_ptr<network::UdpPacketConn> udp_conn_;
  network::Socksaddr udp_addr_;
  // Filled by Start before any task runs, then left as it is.
  std::vector<std::unique_ptr<UdpSocket>> udp_sockets_;
  // The pool the TCP sockets are on; while it may grow, `pool_observer_`
  // opens a socket on each thread it adds. `accept_mu_` guards the list
  // against those additions and, with shutdown_, ends them at Close.
  network::IoPool* pool_ = nullptr;
  uint64_t pool_observer_ = 0;
  ListenSocketOptions accept_options_;
  boost::asio::ip::tcp::endpoint accept_endpoint_;
  std::mutex accept_mu_;
  std::vector<std::unique_ptr<AcceptSocket>> accept_sockets_;
  std::atomic<bool> shutdown_{false};
  // The accept, read and write-back tasks; Close waits for their end.
  network::TaskGroup tasks_;
};

std::shared_ptr<Listener> New(Options options);

}  // namespace quorlane::listener
