/*
 * Handles the reply that precedes the server's data on an inner stream. The client takes it off
 * the stream inside its first Read; the server sends it once, from a handshake report or ahead of
 * its first write. On each end replied_ records this, and the layer_ flag then lets copies bypass
 * the wrapper.
 */
#include "core/transport/mux/stream_conn.h"

#include <array>

namespace quorlane::mux {

network::Task<Error> ClientStream::ReadReply() {
  auto& buffered = static_cast<network::BufferedConn&>(*upstream_);
  for (;;) {
    StreamReply reply;
    auto parsed = ParseStreamReply(buffered.Buffered(), reply);
    if (!parsed) co_return parsed.error();
    // Zero means the reply is still incomplete. The Fill below then asks for one byte more than is
    // buffered, say 4 when 3 are there, so each round brings new data.
    if (*parsed != 0) {
      Error err = reply.ok ? Error{} : Error::New("remote error: " + std::string(reply.message));
      buffered.Consume(*parsed);
      // Set for a refusal too: the remote error is returned once, and later Reads go upstream.
      replied_ = true;
      layer_.reads_through.store(true, std::memory_order_release);
      co_return err;
    }
    if (Error e = co_await buffered.Fill(buffered.Buffered().size() + 1)) co_return e;
  }
}

network::Task<Result<size_t>> ClientStream::Read(std::span<std::byte> out) {
  if (!replied_)
    if (Error e = co_await ReadReply()) co_return e;
  co_return co_await upstream_->Read(out);
}

network::Task<Error> ClientStream::WaitReadable() {
  // Returns at once before the reply is in, so the caller goes on to Read, which consumes it.
  if (!replied_) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

network::Task<Error> ServerStream::Reply(bool ok, std::string message) {
  if (replied_) co_return Error{};
  // Set before the write suspends, so a call made meanwhile cannot send a second reply. The first
  // outcome stands: a failure reported after a success sends nothing.
  replied_ = true;
  layer_.writes_through.store(true, std::memory_order_release);
  std::array<std::byte, kMaxReplyLength> reply;
  size_t n = PutStreamReply(reply, ok, message);
  co_return co_await upstream_->Write(std::span(reply).first(n));
}

network::Task<Error> ServerStream::ReportHandshakeFailure(Error err) {
  Error replied = co_await Reply(false, err.Text());
  (void)upstream_->Close();
  co_return replied;
}

network::Task<Error> ServerStream::Write(std::span<const std::byte> data) {
  if (!replied_)
    if (Error e = co_await Reply(true, {})) co_return e;
  co_return co_await upstream_->Write(data);
}

network::Task<Error> ServerStream::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  // Without this check the data would arrive where the client expects the reply.
  if (!replied_)
    if (Error e = co_await Reply(true, {})) co_return e;
  co_return co_await upstream_->WriteBuffers(data);
}

}  // namespace quorlane::mux
