#include "core/transport/listener/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "core/adapter/network_manager.h"
#include "core/common/log/id.h"
#include "core/common/log/logger.h"
#include "core/common/network/as_tuple.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/service/registry.h"
#include "core/transport/listener/socket.h"
#include "core/transport/listener/udp_socket.h"

namespace quorlane::listener {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using network::kTuple;
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxBackoff = std::chrono::seconds(1);

// Accept failures that pass: out of descriptors or memory, or a connection
// that went away before it was taken.
bool IsTemporaryAccept(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool Contains(const std::vector<std::string>& list, const char* name) {
  for (const auto& n : list)
    if (n == name) return true;
  return false;
}

}  // namespace

struct Listener::AcceptSocket {
  AcceptSocket(std::shared_ptr<tcp::acceptor> s, bool transparent)
      : socket(std::move(s)), backoff(socket->get_executor()) {
    // A socket bound to one address accepts connections to that address,
    // so theirs need not be asked of the system; a wildcard or transparent
    // one accepts connections to many.
    boost::system::error_code ec;
    const tcp::endpoint bound = socket->local_endpoint(ec);
    if (!ec && !transparent && !bound.address().is_unspecified()) local = network::Socksaddr::FromEndpoint(bound);
  }
  std::shared_ptr<tcp::acceptor> socket;
  asio::steady_timer backoff;
  std::optional<network::Socksaddr> local;  // of every accepted connection, when fixed
};

Listener::Listener(Options options) : options_(std::move(options)) {
  if (!options_.system_proxy) options_.system_proxy = network::PlatformSystemProxy();
}

Listener::~Listener() {
  if (pool_observer_) pool_->RemoveThreadObserver(pool_observer_);
}

std::shared_ptr<Listener> New(Options options) { return std::make_shared<Listener>(std::move(options)); }

ListenSocketOptions Listener::SocketOptions() const {
  ListenSocketOptions out{options_.listen, options_.tproxy, nullptr};
  if (auto network_manager = service::FromContext<adapter::NetworkManager>(options_.context))
    out.interface_finder = network_manager->InterfaceFinder();
  return out;
}

Result<std::shared_ptr<tcp::acceptor>> Listener::ListenTCP() { return OpenTCPListener(SocketOptions(), false); }

Result<std::shared_ptr<tcp::acceptor>> Listener::OpenTCPListener(const ListenSocketOptions& socket_options,
                                                                 bool shareable) {
  auto acceptor = OpenTCP(network::IoPoolFromContext(options_.context).Next(), socket_options, shareable);
  if (!acceptor) return acceptor.error();
  boost::system::error_code ec;
  options_.logger->Info("tcp server started at ",
                        network::Socksaddr::FromEndpoint((*acceptor)->local_endpoint(ec)).Unmap().String());
  tcp_listener_ = *acceptor;
  return tcp_listener_;
}

Result<std::shared_ptr<network::UdpPacketConn>> Listener::ListenUDP() {
  auto conn = OpenUDP(network::IoPoolFromContext(options_.context).Next(), SocketOptions(), SpreadsUDP());
  if (!conn) return conn.error();
  udp_addr_ = network::Socksaddr(ListenAddress(options_.listen), options_.listen.listen_port);
  options_.logger->Info("udp server started at ", (*conn)->LocalAddr().Unmap().String());
  udp_conn_ = *conn;
  return udp_conn_;
}

Result<std::shared_ptr<network::UdpPacketConn>> Listener::ListenPacket(const network::Executor& executor,
                                                                       const network::Socksaddr& local,
                                                                       bool transparent) const {
  ListenSocketOptions socket_options = SocketOptions();
  option::ListenOptions listen;
  listen.listen = option::AddressValue{local.Addr()};
  listen.listen_port = local.Port();
  listen.bind_interface = options_.listen.bind_interface;
  listen.reuse_addr = options_.listen.reuse_addr || transparent;
  listen.netns = options_.listen.netns;
  listen.udp_fragment_default = true;  // the system's fragmentation setting
  socket_options.listen = std::move(listen);
  socket_options.tproxy = transparent;
  return OpenUDP(executor, socket_options);
}

Error Listener::Start() {
  if (Contains(options_.network, "tcp")) {
    // One listening socket per I/O thread: a single accepting thread would
    // bound the rate of new connections and hand each one over to another
    // thread. The kernel spreads connections over the sockets of the port.
    // A pool that grows gets a socket on each thread it adds.
    auto& pool = network::IoPoolFromContext(options_.context);
    pool_ = &pool;
    accept_options_ = SocketOptions();
    auto acceptor = OpenTCPListener(accept_options_, pool.MaxSize() > 1);
    if (!acceptor) return acceptor.error();
    boost::system::error_code ec;
    accept_endpoint_ = (*acceptor)->local_endpoint(ec);
    std::lock_guard lock(accept_mu_);
    accept_sockets_.push_back(std::make_unique<AcceptSocket>(*acceptor, options_.tproxy));
    // Watched before the threads are counted, so none is missed; a thread
    // added meanwhile that the loop below reaches is not given two.
    if (pool.Size() < pool.MaxSize())
      pool_observer_ = pool.AddThreadObserver([weak = weak_from_this()](const network::Executor& executor) {
        if (auto self = weak.lock()) self->AcceptOn(executor);
      });
    const network::Executor first = (*acceptor)->get_executor();
    for (size_t i = 0; i < pool.Size(); ++i) {
      const network::Executor executor = pool.At(i);
      if (executor == first) continue;
      auto sibling = OpenTCPSibling(executor, accept_options_, accept_endpoint_);
      if (!sibling) {
        // The first socket serves alone.
        options_.logger->Debug("tcp server accepts on one thread: ", sibling.error());
        if (pool_observer_) pool.RemoveThreadObserver(std::exchange(pool_observer_, 0));
        break;
      }
      accept_sockets_.push_back(std::make_unique<AcceptSocket>(*sibling, options_.tproxy));
    }
    for (auto& socket : accept_sockets_)
      tasks_.Spawn(socket->socket->get_executor(), AcceptTask(shared_from_this(), socket.get()));
  }
  if (Contains(options_.network, "udp"))
    if (Error err = StartUDP()) return err;
  if (options_.set_system_proxy && tcp_listener_) {
    auto addr = ListenAddress(options_.listen);
    std::string host = addr.is_unspecified() ? "127.0.0.1" : network::AddrText(addr);
    boost::system::error_code ec;
    uint16_t port = tcp_listener_->local_endpoint(ec).port();
    auto proxy = options_.system_proxy(host, port, options_.system_proxy_socks);
    if (!proxy) return Wrap("set system proxy", proxy.error());
    if (Error err = (*proxy)->Enable()) return Wrap("set system proxy", err);
    system_proxy_ = std::move(*proxy);
  }
  return {};
}

void Listener::AcceptOn(const network::Executor& executor) {
  std::lock_guard lock(accept_mu_);
  if (shutdown_.load()) return;
  for (const auto& socket : accept_sockets_)
    if (socket->socket->get_executor() == executor) return;
  auto sibling = OpenTCPSibling(executor, accept_options_, accept_endpoint_);
  if (!sibling) {
    // The threads that have a socket keep serving.
    options_.logger->Debug("tcp server accepts on fewer threads: ", sibling.error());
    return;
  }
  accept_sockets_.push_back(std::make_unique<AcceptSocket>(*sibling, options_.tproxy));
  tasks_.Spawn(executor, AcceptTask(shared_from_this(), accept_sockets_.back().get()));
}

Error Listener::Close() {
  shutdown_.store(true, std::memory_order_seq_cst);
  if (pool_observer_) pool_->RemoveThreadObserver(pool_observer_);
  std::vector<AcceptSocket*> accept_sockets;
  {
    // A socket added before this point is closed below; none is added
    // after it.
    std::lock_guard lock(accept_mu_);
    for (auto& socket : accept_sockets_) accept_sockets.push_back(socket.get());
  }
  std::vector<Error> errors;
  if (system_proxy_ && system_proxy_->IsEnabled()) errors.push_back(system_proxy_->Disable());
  // The sockets belong to their I/O threads and are closed there; Close
  // waits for that, so a port is free again when Close returns and the
  // next listener can take it. Called on another I/O thread, which must not
  // wait, it stops the TCP socket listening at once and leaves the close
  // to the socket's thread.
  auto close_acceptor = [this](std::shared_ptr<tcp::acceptor> acceptor, AcceptSocket* socket) {
    const auto executor = acceptor->get_executor();
    if (network::OnIoThread() && !network::OnThreadOf(executor)) ::shutdown(acceptor->native_handle(), SHUT_RDWR);
    network::RunOnThreadOf(executor, [self = shared_from_this(), acceptor, socket] {
      boost::system::error_code ec;
      acceptor->close(ec);
      if (socket) socket->backoff.cancel();
    });
  };
  // A socket opened by ListenTCP alone has no accept task.
  if (tcp_listener_ && accept_sockets.empty()) close_acceptor(tcp_listener_, nullptr);
  for (AcceptSocket* socket : accept_sockets) close_acceptor(socket->socket, socket);
  CloseUDP(errors);
  // Connections still in their handshake are closed; the closed sockets
  // end the tasks. An I/O thread does not wait.
  tasks_.StopAll();
  if (!network::OnIoThread() && !tasks_.Wait()) errors.push_back(Error::New("listener tasks did not end"));
  return Join(std::move(errors));
}

network::Task<void> Listener::AcceptTask(std::shared_ptr<Listener> self, AcceptSocket* accept_socket) {
  (void)self;
  tcp::acceptor* acceptor = accept_socket->socket.get();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // The connection stays on this thread.
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor->async_accept(peer, kTuple);
    if (!ec) {
      backoff = std::chrono::milliseconds(0);
      if (pool_) pool_->NoteLoad();
      ServeConnection(network::TcpConn::Make(std::move(socket), accept_socket->local,
                                             network::Socksaddr::FromEndpoint(peer)));
      continue;
    }
    Error err = network::FromErrorCode(ec);
    // A socket closed or shut down by Close.
    if (shutdown_.load() && (network::IsClosed(err) || ec == asio::error::operation_aborted ||
                             ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument))
      co_return;
    if (IsTemporaryAccept(ec)) {
      options_.logger->Error(err);
      // Back off so a lasting shortage (out of descriptors) does not spin.
      backoff = backoff.count() ? std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff) : kFirstBackoff;
      accept_socket->backoff.expires_after(backoff);
      co_await accept_socket->backoff.async_wait(kTuple);
      if (shutdown_.load()) co_return;
      continue;
    }
    boost::system::error_code ignored;
    acceptor->close(ignored);
    options_.logger->Error("tcp listener closed: ", err);
    co_return;
  }
}

void Listener::ServeConnection(std::shared_ptr<network::TcpConn> conn) {
  adapter::InboundContext metadata;
  metadata.EditIdentity().inbound_detour = options_.listen.detour;
  metadata.EditIdentity().source = conn->RemoteAddr().Unmap();
  metadata.origin_destination = conn->LocalAddr().Unmap();
  Context ctx = log::ContextWithNewID(options_.context);
  options_.logger->InfoContext(ctx, "inbound connection from ", metadata.Identity().source);
  auto handler = options_.conn_handler.lock();
  if (!handler) {
    (void)conn->Close();
    return;
  }
  auto executor = conn->GetExecutor();
  // The coroutine holds the handler: an inbound closed and let go while a
  // connection is still being served must not be freed under it.
  auto serve = [](std::shared_ptr<adapter::StreamSink> handler, Context ctx, network::ConnPtr conn,
                  adapter::InboundContext metadata) -> network::Task<void> {
    (void)co_await handler->NewStream(std::move(ctx), std::move(conn), std::move(metadata));
  };
  // Close ends the session, in its handshake or its relay, by closing its
  // connection with a reset: a client cut mid-transfer must not take the
  // cut for the end of the transfer.
  network::ConnPtr stop = conn;
  tasks_.Spawn(executor, serve(std::move(handler), std::move(ctx), std::move(conn), std::move(metadata)),
               [stop = std::move(stop)] {
                 network::ResetWhenClosed(*stop);
                 (void)stop->Close();
               });
}

}  // namespace quorlane::listener
