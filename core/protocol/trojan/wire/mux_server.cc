/*
 * Splits one multiplexed connection into requests for a handler. HandleMuxConnection owns the
 * session and loops on Accept; for each stream it spawns a task that awaits ReadMuxStream and then
 * the handler. Header reading happens inside that task, so a slow client stream does not hold up
 * the accept loop. The loop has one way out, a failed Accept, whose error becomes the result after
 * the session is closed.
 */
#include "core/protocol/trojan/wire/mux_server.h"

#include "core/common/log/logger.h"
#include "core/common/network/buffered_conn.h"
#include "core/protocol/trojan/wire/codec.h"
#include "core/protocol/trojan/wire/protocol.h"
#include "core/transport/mux/frame_session.h"

namespace quorlane::trojan {

network::Task<Result<MuxRequest>> ReadMuxStream(network::ConnPtr stream) {
  // What the read-ahead holds beyond the header is read first later on.
  auto buffered = network::BufferedConn::From(std::move(stream));
  auto command = co_await buffered->ReadByte();
  if (!command) co_return Wrap("read command", command.error());
  if (*command != kCommandTCP && *command != kCommandUDP)
    co_return Error::New("unknown command " + std::to_string(*command));
  // No CR LF follows the address here, unlike in the connection's own request, so the next byte is
  // already payload.
  auto destination = co_await ReadAddress(*buffered);
  if (!destination) co_return Wrap("read destination", destination.error());
  MuxRequest request;
  request.destination = std::move(*destination);
  if (*command == kCommandUDP)
    request.packets = std::make_shared<PacketConn>(std::move(buffered));
  else
    request.stream = std::move(buffered);
  co_return request;
}

network::Task<Error> HandleMuxConnection(Context ctx, network::ConnPtr conn, network::TaskGroup& tasks,
                                         MuxHandler handler, adapter::LoggerPtr logger) {
  auto session = mux::NewSmuxV1Server(std::move(conn));
  session->Start();
  Error err;
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) {
      err = stream.error();
      break;
    }
    network::ConnPtr accepted = *stream;
    // Captures nothing on purpose: a coroutine lambda reads captures through its closure, which is
    // gone after this iteration, while parameters are copied into the coroutine's frame.
    auto serve = [](Context ctx, network::ConnPtr stream, MuxHandler handler,
                    adapter::LoggerPtr logger) -> network::Task<void> {
      // The next line moves `stream` away, so this second reference is what the failure path
      // closes.
      network::ConnPtr held = stream;
      auto request = co_await ReadMuxStream(std::move(stream));
      if (!request) {
        logger->ErrorContext(ctx, Wrap("process trojan-go multiplex connection", request.error()));
        (void)held->Close();
        co_return;
      }
      co_await handler(std::move(*request));
    };
    tasks.Spawn(accepted->GetExecutor(), serve(ctx, accepted, handler, logger), [accepted] { (void)accepted->Close(); });
  }
  session->Close();
  co_return err;
}

}  // namespace quorlane::trojan
