/*
 * Supplies the connections' default operations and the helpers that act on a whole stack of
 * layers. The helpers look for a capability from the top layer down and use the first one found.
 */
#include "core/common/network/conn.h"

namespace quorlane::network {

Task<Error> Conn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  for (const auto& b : data) {
    // A failure stops the loop with the earlier buffers already written.
    Error err = co_await Write({static_cast<const std::byte*>(b.data()), b.size()});
    if (err) co_return err;
  }
  co_return Error{};
}

Task<Error> Conn::WaitReadable() { co_return Error{}; }

Error Conn::SetDeadline(TimePoint at) {
  // Both setters run even if the first fails; the read side's error takes precedence.
  Error r = SetReadDeadline(at);
  Error w = SetWriteDeadline(at);
  return r ? r : w;
}

Task<Error> PacketConn::WaitReadable() { co_return Error{}; }

Error PacketConn::SetDeadline(TimePoint at) {
  Error r = SetReadDeadline(at);
  Error w = SetWriteDeadline(at);
  return r ? r : w;
}

Task<Error> CloseOnHandshakeFailure(Conn& conn, Error err) {
  Error report;
  if (auto* reporter = FindReporter(conn)) {
    report = co_await reporter->ReportHandshakeFailure(err);
  } else {
    // The mark has to be set before the Close below, which is what it influences.
    ResetWhenClosed(conn);
  }
  co_return Join({report, conn.Close()});
}

Task<Error> CloseOnHandshakeFailure(PacketConn& conn, Error err) {
  Error report;
  // A packet stack's descriptor has no reset capability, so without a reporter it is simply
  // closed.
  if (auto* reporter = FindReporter(conn)) report = co_await reporter->ReportHandshakeFailure(err);
  co_return Join({report, conn.Close()});
}

void ResetWhenClosed(Conn& conn) {
  if (auto* reset = FindIn<&StreamLayer::reset>(conn)) reset->SetResetOnClose();
}

bool WillReset(Conn& conn) {
  auto* reset = FindIn<&StreamLayer::reset>(conn);
  return reset && reset->ResetsOnClose();
}

Error CloseWriteOrClose(Conn& conn) {
  if (conn.CanCloseWrite()) return conn.CloseWrite();
  return conn.Close();
}

}  // namespace quorlane::network
