/*
 * Serves multiplexed connections on the server: a stream to the multiplex destination becomes a
 * session, and any other goes to the wrapped router. Serve reads the preface, adds the padding
 * layer if the preface asks for it, then loops on Accept and spawns one task per inner stream.
 * ServeStream reads that stream's request and routes it as a stream or as a packet flow. These
 * tasks belong to tasks_, which Close stops before it closes the wrapped router.
 */
#include "core/transport/mux/router.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/id.h"
#include "core/common/log/logger.h"
#include "core/common/network/io_pool.h"
#include "core/transport/mux/padding.h"
#include "core/transport/mux/stream_conn.h"
#include "core/transport/uot/conn.h"
#include "core/transport/uot/read_parsed.h"

namespace quorlane::mux {

network::Task<Error> Router::RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  if (IsDestination(metadata.destination))
    co_return co_await ServeSession(std::move(ctx), std::move(conn), std::move(metadata));
  co_return co_await router_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
}

network::Task<Error> Router::ServeSession(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  // Copied first because metadata is moved into Serve, and the log line below still needs the
  // source.
  network::Socksaddr source = metadata.Identity().source;
  Error err = co_await Serve(ctx, conn, std::move(metadata));
  (void)conn->Close();
  // Serve has no successful return: its loop ends only when Accept fails, so an ordinary close
  // arrives here as an error too and is logged at debug level.
  if (network::IsClosedOrCanceled(err))
    logger_->DebugContext(ctx, "connection closed: ", err);
  else
    logger_->ErrorContext(ctx, "process multiplex connection from ", source, ": ", err);
  co_return err;
}

Error Router::Close() {
  tasks_.StopAll();
  Error err;
  // Waiting on an I/O thread could block the very thread the tasks need to finish on, so there the
  // wait is skipped. A failed wait does not keep the inner router from being closed; both errors
  // are joined.
  if (!network::OnIoThread() && !tasks_.Wait()) err = Error::New("multiplex tasks did not end");
  return Join({err, router_->Close()});
}

network::Task<Error> Router::Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  auto buffered = network::BufferedConn::From(std::move(conn));
  if (Error e = co_await buffered->Fill(kPrefaceLength)) co_return Wrap("read multiplex preface", e);
  Preface preface;
  auto parsed = ParsePreface(buffered->Buffered(), preface);
  if (!parsed) co_return parsed.error();
  buffered->Consume(*parsed);
  if (padding_ && !preface.padding) co_return Error::New("non-padded connection rejected");
  // The session reads from the buffered connection, not the raw one, because bytes that arrived
  // behind the preface may already sit in its buffer.
  network::ConnPtr carrier = buffered;
  if (preface.padding) carrier = std::make_shared<PaddingConn>(std::move(carrier));
  SessionPtr session = NewSession(std::move(carrier), preface.protocol, false);
  session->Start();
  metadata.EditIdentity().source = metadata.Identity().source.Unmap();
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) {
      session->Close();
      co_return stream.error();
    }
    auto executor = (*stream)->GetExecutor();
    // The executor and this second reference are taken before the call, since its arguments may be
    // evaluated in any order and one of them moves the stream away. Closing through the reference
    // wakes a Read that waits in the task.
    StreamPtr stop = *stream;
    tasks_.Spawn(executor, ServeStream(shared_from_this(), log::ContextWithNewID(ctx), std::move(*stream), metadata),
                 [stop = std::move(stop)] { (void)stop->Close(); });
  }
}

network::Task<void> Router::ServeStream(std::shared_ptr<Router> self, Context ctx, StreamPtr stream,
                                        adapter::InboundContext metadata) {
  auto buffered = network::BufferedConn::From(stream);
  StreamRequest request;
  auto parse = [&request](std::span<const std::byte> data) { return ParseStreamRequest(data, request); };
  Error err = co_await uot::ReadParsed(*buffered, parse);
  if (err) {
    // No reply is sent here: without a parsed request there is no ServerStream yet to write one.
    self->logger_->ErrorContext(ctx, "process multiplex stream from ", metadata.Identity().source,
                                ": read request: ", err);
    (void)stream->Close();
    co_return;
  }
  auto conn = std::make_shared<ServerStream>(std::move(buffered));
  // This name is answered with a refusal and never reaches the router as a place to connect to.
  if (request.destination.IsFqdn() && request.destination.Fqdn() == kBrutalExchangeName) {
    (void)co_await conn->Reply(false, "brutal is not enabled by the server");
    (void)conn->Close();
    co_return;
  }
  metadata.destination = request.destination;
  // No reply yet for TCP: ServerStream sends it when the handshake is reported or before the first
  // write, so the client learns how the connection attempt ended.
  if (request.network == StreamNetwork::kTcp) {
    (void)co_await self->router_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
    co_return;
  }
  // A flow's destinations show per datagram: the stream is open at once.
  if (Error e = co_await conn->Reply(true, {})) {
    (void)conn->Close();
    co_return;
  }
  const bool connect = request.network == StreamNetwork::kUdpConnect;
  auto flow = std::make_shared<uot::Conn>(std::move(conn), connect, request.destination);
  (void)co_await self->router_->RoutePacket(std::move(ctx), std::move(flow), std::move(metadata));
}

}  // namespace quorlane::mux
