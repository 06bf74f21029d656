/*
 * Runs a QUIC listener whose accept loop and connections are tasks of one group. Start creates the
 * endpoint and spawns AcceptLoop, which gives each connection its own task; Close shuts the
 * endpoint and stops the group.
 */
#include "core/transport/quic/accepting_endpoint.h"

#include "core/common/network/errors.h"
#include "core/transport/quic/errors.h"

namespace quorlane::quic {

bool QuietEnd(const Error& err) {
  return network::IsClosedOrCanceled(err) || err.Is(ErrApplicationNoError()) || err.Is(ErrTransportNoError()) ||
         err.Is(ErrIdleTimeout());
}

Error AcceptingEndpoint::Start(network::PacketConnPtr socket, Config config, ServerTLS tls, Serve serve,
                               uint64_t abort_code) {
  auto endpoint = Endpoint::Make(std::move(socket), config, std::move(tls));
  {
    // Storing the endpoint and testing `closed_` under one lock means a concurrent Close either
    // finds the endpoint or makes Start fail.
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)endpoint->Close();
      return ErrClosed();
    }
    endpoint_ = endpoint;
  }
  tasks_.Spawn(endpoint->GetExecutor(), AcceptLoop(endpoint, std::move(serve), abort_code));
  return {};
}

Error AcceptingEndpoint::Close() {
  EndpointPtr endpoint;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    endpoint = std::move(endpoint_);
  }
  if (endpoint) (void)endpoint->Close();
  tasks_.StopAll();
  return {};
}

network::Task<void> AcceptingEndpoint::AcceptLoop(EndpointPtr endpoint, Serve serve, uint64_t abort_code) {
  Error why;
  for (;;) {
    auto conn = co_await endpoint->Accept(ctx_);
    if (!conn) {
      why = conn.error();
      break;
    }
    ConnectionPtr c = *conn;
    // The stop function holds its own reference, so the connection can still be closed with the
    // code after `serve` drops its copy.
    tasks_.Spawn(c->GetExecutor(), serve(c), [c, abort_code] { c->CloseWithError(abort_code, ""); });
  }
  if (!logger_) co_return;
  if (QuietEnd(why))
    logger_->DebugContext(ctx_, Wrap(closed_text_, why));
  else
    logger_->ErrorContext(ctx_, Wrap(closed_text_, why));
}

}  // namespace quorlane::quic
