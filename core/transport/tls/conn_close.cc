// The close of a TLS connection: in order (close_notify, end of stream)
// for a server connection after its handshake, at once for everything else.
#include <openssl/err.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/network/task_group.h"
#include "core/transport/tls/conn.h"

namespace quorlane::tls {

Error OpenSSLConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  // The role never changes after construction, so any thread may ask.
  if (reset_on_close_.load(std::memory_order_acquire) || !SSL_is_server(ssl_.get())) return upstream_->Close();
  boost::asio::dispatch(
      GetExecutor(), [self = std::static_pointer_cast<OpenSSLConn>(shared_from_this())] { self->CloseOnOwnThread(); });
  return {};
}

void OpenSSLConn::SetResetOnClose() {
  reset_on_close_.store(true, std::memory_order_release);
  if (auto* reset = network::FindIn<&network::StreamLayer::reset>(*upstream_)) reset->SetResetOnClose();
}

void OpenSSLConn::CloseOnOwnThread() {
  if (reset_on_close_.load(std::memory_order_acquire) || !handshake_done_ || handshake_error_) {
    (void)upstream_->Close();
    return;
  }
  network::SpawnConnectionTask(GetExecutor(), CloseInOrder(std::static_pointer_cast<OpenSSLConn>(shared_from_this())));
}

network::Task<void> OpenSSLConn::CloseInOrder(std::shared_ptr<OpenSSLConn> self) {
  OpenSSLConn& c = *self;
  const network::Executor executor = c.GetExecutor();
  // Past the limit the upstream is closed, which ends whatever still waits
  // on it here or in a reader or writer.
  boost::asio::steady_timer limit(executor, kOrderlyCloseLimit);
  limit.async_wait([weak = std::weak_ptr<network::Conn>(c.upstream_)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto upstream = weak.lock()) (void)upstream->Close();
  });
  // The alert follows the last application record, never splits one.
  while (c.app_writing_ || c.writing_) co_await c.write_waiters_.Wait(executor);
  if (c.owned_) {
    // A copy that seals the records sends the alert at its clean end.
    if (!c.copy_writes_) c.owned_->SealCloseNotify(c.queued_);
  } else if (!(SSL_get_shutdown(c.ssl_.get()) & SSL_SENT_SHUTDOWN)) {
    ERR_clear_error();
    (void)SSL_shutdown(c.ssl_.get());
    ERR_clear_error();
  }
  const bool sent = !co_await c.FlushQueued();
  if (sent && c.upstream_->CanCloseWrite()) (void)c.upstream_->CloseWrite();
  // A reader still waiting owns the upstream's read side; it ends with the
  // close below.
  if (sent && !c.eof_ && !c.reading_) {
    network::Buffer dropped = network::Buffer::Get(network::kStreamBufferSize);
    for (;;) {  // until the peer's end of stream, an error or the limit
      dropped.Reset();
      auto n = co_await c.upstream_->Read(dropped.FreeSpace());
      if (!n.ok()) break;
    }
  }
  limit.cancel();
  (void)c.upstream_->Close();
}

}  // namespace quorlane::tls
