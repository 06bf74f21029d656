/*
 * Wraps a connected Asio TCP socket as a stream whose reads, writes and waits are coroutines with
 * deadlines, and dials such sockets. Each operation checks closed_ first and then its deadline,
 * lends the deadline's cancellation slot to Asio, lets the deadline translate the result, and
 * looks at closed_ again so that an end caused by Close is reported as closed. Close may come from
 * another thread: it sets closed_, wakes what is pending and leaves the descriptor to the socket's
 * own executor.
 */
#include "core/common/network/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/common/context_asio.h"
#include "core/common/network/as_tuple.h"
#include "core/common/network/conn_memory.h"
#include "core/common/network/socket_census.h"

namespace quorlane::network {

namespace asio = boost::asio;
using asio::ip::tcp;

// Close calls shared_from_this when it runs off the socket's thread, so a connection has to be
// owned by a shared_ptr, as it is when made here.
std::shared_ptr<TcpConn> TcpConn::Make(Socket socket, std::optional<Socksaddr> local, std::optional<Socksaddr> remote) {
  return std::allocate_shared<TcpConn>(ConnAllocator<TcpConn>{}, std::move(socket), std::move(local),
                                       std::move(remote));
}

// The executor is read before the socket is moved from: executor_ is declared ahead of socket_,
// and that order has to stay.
TcpConn::TcpConn(Socket socket, std::optional<Socksaddr> local, std::optional<Socksaddr> remote)
    : executor_(socket.get_executor()), socket_(std::move(socket)) {
  layer_.kind = LayerKind::plain_tcp;
  layer_.socket = this;
  layer_.reset = this;
  boost::system::error_code ec;
  // A socket that Asio has connected is non-blocking already.
  if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
  // The system is asked only for an address the caller left out; if the query fails, the address
  // keeps its default value.
  if (local) {
    local_ = std::move(*local);
  } else if (auto endpoint = socket_.local_endpoint(ec); !ec) {
    local_ = Socksaddr::FromEndpoint(endpoint);
  }
  if (remote) {
    remote_ = std::move(*remote);
  } else if (auto endpoint = socket_.remote_endpoint(ec); !ec) {
    remote_ = Socksaddr::FromEndpoint(endpoint);
  }
  CountSocketOpened();
}

// The linger option is set here because socket_ is closed by its own destructor after this body; a
// linger of zero turns that close into a reset.
TcpConn::~TcpConn() {
  // A socket that was told to reset but never closed resets as it goes.
  if (reset_on_close_.load(std::memory_order_acquire) && socket_.is_open()) {
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
  }
  CountSocketClosed();
}

// An executor that is not an io_context's own gives false, which sends Close down its posting
// path.
bool TcpConn::OnOwnThread() const {
  if (auto* ex = executor_.target<asio::io_context::executor_type>()) return ex->running_in_this_thread();
  return false;
}

// Once closed_ is set, these three errors are what a native call meets after our own shutdown or
// close, so they become the closed error. Others, such as ECONNRESET, are passed on even then.
Error TcpConn::NativeError(int errnum) const {
  if (IsClosed() && (errnum == EBADF || errnum == ENOTCONN || errnum == EPIPE)) return ErrClosed();
  return FromErrorCode(boost::system::error_code(errnum, boost::system::system_category()));
}

Task<Result<size_t>> TcpConn::Read(std::span<std::byte> out) {
  if (IsClosed()) co_return ErrClosed();
  if (read_deadline_.Expired()) co_return ErrTimeout();
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                                  asio::bind_cancellation_slot(read_deadline_.Begin(), kTuple));
  ec = read_deadline_.Finish(ec);
  // A shutdown from Close can end the read with an error or with no bytes. Bytes that did arrive
  // are still returned, even if Close came meanwhile.
  if (IsClosed() && (ec || n == 0)) co_return ErrClosed();
  if (ec) co_return FromErrorCode(ec);
  co_return n;
}

Task<Error> TcpConn::Write(std::span<const std::byte> data) {
  if (IsClosed()) co_return ErrClosed();
  if (write_deadline_.Expired()) co_return ErrTimeout();
  if (data.empty()) co_return Error{};
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            asio::bind_cancellation_slot(write_deadline_.Begin(), kTuple));
  ec = write_deadline_.Finish(ec);
  // A write that completed before the close took effect still reports success; only a failed one
  // is renamed.
  if (ec && IsClosed()) co_return ErrClosed();
  co_return FromErrorCode(ec);
}

Task<Error> TcpConn::WriteBuffers(std::span<const asio::const_buffer> data) {
  if (IsClosed()) co_return ErrClosed();
  if (write_deadline_.Expired()) co_return ErrTimeout();
  auto [ec, n] =
      co_await asio::async_write(socket_, data, asio::bind_cancellation_slot(write_deadline_.Begin(), kTuple));
  ec = write_deadline_.Finish(ec);
  if (ec && IsClosed()) co_return ErrClosed();
  co_return FromErrorCode(ec);
}

Task<Error> TcpConn::WaitReadable() {
  if (IsClosed()) co_return ErrClosed();
  if (read_deadline_.Expired()) co_return ErrTimeout();
  auto [ec] =
      co_await socket_.async_wait(tcp::socket::wait_read, asio::bind_cancellation_slot(read_deadline_.Begin(), kTuple));
  ec = read_deadline_.Finish(ec);
  // Checked without looking at ec, unlike in Write: a shutdown makes the socket ready, so the wait
  // can succeed on a closed connection.
  if (IsClosed()) co_return ErrClosed();
  co_return FromErrorCode(ec);
}

Task<Error> TcpConn::WaitWritable() {
  if (IsClosed()) co_return ErrClosed();
  if (write_deadline_.Expired()) co_return ErrTimeout();
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write,
                                          asio::bind_cancellation_slot(write_deadline_.Begin(), kTuple));
  ec = write_deadline_.Finish(ec);
  if (IsClosed()) co_return ErrClosed();
  co_return FromErrorCode(ec);
}

Error TcpConn::Close() {
  // The exchange lets one caller through; a second Close, from whichever thread, returns success
  // and touches nothing.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  const bool reset = reset_on_close_.load(std::memory_order_acquire);
  if (OnOwnThread()) {
    boost::system::error_code ec;
    // Linger has to be set before the close, which is what acts on it.
    if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
    return {};
  }
  // Another thread: wake the owner's pending operations and tell the peer
  // at once, then release the descriptor on the owning thread. A reset
  // drops the connection where it stands (a disconnect sends RST), so the
  // peer never sees the end of stream a shutdown would send.
  if (reset) {
    // Connecting to AF_UNSPEC dissolves the association of a TCP socket while its descriptor stays
    // open for the handler posted below.
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    (void)::connect(socket_.native_handle(), &unspec, sizeof unspec);
  } else {
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }
  // The captured pointer keeps the connection alive until the handler has run, even if the caller
  // drops the last other reference.
  asio::post(executor_, [self = std::static_pointer_cast<TcpConn>(shared_from_this())] {
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
  return {};
}

// Ends only the sending side: closed_ stays false, so reads go on until the peer finishes.
Error TcpConn::CloseWrite() {
  if (IsClosed()) return ErrClosed();
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  return FromErrorCode(ec);
}

// Only noted here: the close applies it on whichever thread closes.
void TcpConn::SetResetOnClose() { reset_on_close_.store(true, std::memory_order_release); }

Error TcpConn::SetReadDeadline(TimePoint at) {
  read_deadline_.Set(executor_, at);
  return {};
}

Error TcpConn::SetWriteDeadline(TimePoint at) {
  write_deadline_.Set(executor_, at);
  return {};
}

Task<Result<std::shared_ptr<TcpConn>>> DialTcp(Context ctx, Socksaddr destination) {
  using namespace asio::experimental::awaitable_operators;
  if (!destination.IsIP()) co_return Error::New("dial tcp " + destination.String() + ": not an IP address");
  if (Error err = ctx.Err()) co_return err;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  // The first to finish cancels the other. Errors arrive as values, so a refused connect also
  // counts as finished and gives index 0; index 1 means the context ended.
  auto result = co_await (socket.async_connect(destination.TcpEndpoint(), kTuple) || WaitDone(ctx));
  // The context's own error is preferred, with the canceled error for when it reports none.
  if (result.index() == 1) co_return ctx.Err() ? ctx.Err() : ErrCanceled();
  auto [ec] = std::get<0>(result);
  if (ec) co_return Wrap("dial tcp " + destination.String(), FromErrorCode(ec));
  // The local address is left out, so the constructor asks the system for the one the connect
  // chose.
  co_return TcpConn::Make(std::move(socket), std::nullopt, Socksaddr(destination.Addr(), destination.Port()));
}

void SetNoDelay(Conn* conn) {
  // A null connection, or one with no TCP socket in its layers, is left as it is.
  if (TcpConn* tcp = conn ? FindIn<&StreamLayer::socket>(*conn) : nullptr) {
    int on = 1;
    ::setsockopt(tcp->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
}

}  // namespace quorlane::network
