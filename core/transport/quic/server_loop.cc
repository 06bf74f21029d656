/*
 * Accepts connections from one endpoint and spawns a serving task for each on that connection's
 * own executor. Start makes the endpoint and spawns the accept loop, which runs until Accept
 * fails; closed_ and endpoint_ change under one mutex, so Start and Close may overlap.
 */
#include "core/transport/quic/server_loop.h"

#include "core/common/network/errors.h"

namespace quorlane::quic {

bool IsQuietEnd(const Error& err) {
  return network::IsClosedOrCanceled(err) || err.Is(ErrApplicationNoError()) || err.Is(ErrTransportNoError()) ||
         err.Is(ErrIdleTimeout());
}

Error ServerLoop::Start(network::PacketConnPtr socket, Config config, ServerTLS tls, ServeFunc serve,
                        uint64_t close_code) {
  auto endpoint = Endpoint::Make(std::move(socket), config, std::move(tls));
  {
    std::lock_guard lock(mu_);
    // A Close that ran before this point found no endpoint to close, so the new one is closed here
    // and never served.
    if (closed_) {
      (void)endpoint->Close();
      return ErrClosed();
    }
    endpoint_ = endpoint;
  }
  tasks_.Spawn(endpoint->GetExecutor(), AcceptLoop(endpoint, std::move(serve), close_code));
  return {};
}

Error ServerLoop::Close() {
  EndpointPtr endpoint;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Moved out under the lock and closed outside it; a second Close finds null and skips that
    // step.
    endpoint = std::move(endpoint_);
  }
  if (endpoint) (void)endpoint->Close();
  tasks_.StopAll();
  return {};
}

network::Task<void> ServerLoop::AcceptLoop(EndpointPtr endpoint, ServeFunc serve, uint64_t close_code) {
  Error why;
  for (;;) {
    auto conn = co_await endpoint->Accept(ctx_);
    if (!conn) {
      why = conn.error();
      break;
    }
    ConnectionPtr c = *conn;
    tasks_.Spawn(c->GetExecutor(), serve(c), [c, close_code] { c->CloseWithError(close_code, ""); });
  }
  if (!logger_) co_return;
  if (IsQuietEnd(why))
    logger_->DebugContext(ctx_, Wrap("listener closed", why));
  else
    logger_->ErrorContext(ctx_, Wrap("listener closed", why));
}

}  // namespace quorlane::quic
