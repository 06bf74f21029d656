/*
 * Answers each DNS query over a stream of its own: dial, write, read one answer, close.
 * ExchangeOverStream does the work and keeps no state between calls, so the UDP server also uses
 * it when an answer is truncated.
 */
#include "core/dns/transport/tcp.h"

#include "core/dns/transport/dialers.h"
#include "core/dns/transport/stream.h"
#include "core/transport/dialer/dialer.h"

namespace quorlane::dns {

network::Task<Result<Message>> ExchangeOverStream(Context ctx, network::Dialer& dialer,
                                                  const network::Socksaddr& server, Bytes query, uint16_t id) {
  auto conn = co_await dialer.DialContext(ctx, "tcp", server);
  if (!conn) co_return Wrap("dial TCP connection", conn.error());
  network::ConnPtr stream = std::move(*conn);
  // Placeholder only: both branches below overwrite it.
  Result<Message> out = Error::New("unreachable");
  {
    // The inner scope ends the binding before the stream is closed, on success and failure alike.
    QueryBinding binding(ctx, stream);
    if (Error err = co_await WriteMessage(*stream, id, query)) {
      out = Wrap("write request", err);
    } else {
      // The answer keeps `id` as its ID. The UDP retry therefore passes the query's own ID.
      auto response = co_await ReadAnswer(*stream, query, id);
      out = response ? std::move(response) : Result<Message>(Wrap("read response", response.error()));
    }
  }
  (void)stream->Close();
  co_return out;
}

TCPTransport::TCPTransport(std::string tag, const option::RemoteDNSServerOptions& options, network::DialerPtr dialer,
                           network::Socksaddr server)
    : TransportAdapter("tcp", std::move(tag), options), dialer_(std::move(dialer)), server_(std::move(server)) {}

// Stages other than kStart succeed without doing anything.
Error TCPTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart) return {};
  return dialer::InitializeDetour(dialer_.get());
}

network::Task<Result<adapter::DNSMessage>> TCPTransport::Exchange(Context ctx, adapter::DNSMessage query) {
  // ID 0 is enough here, since the fresh stream carries a single query and there is no other
  // answer to tell apart.
  co_return co_await ExchangeOverStream(std::move(ctx), *dialer_, server_, query, 0);
}

Result<adapter::DNSTransportPtr> NewTCP(const Context& ctx, log::ContextLoggerPtr, const std::string& tag,
                                        option::RemoteDNSServerOptions options) {
  QL_ASSIGN_OR_RETURN(network::DialerPtr dialer, NewRemoteDialer(ctx, options));
  QL_ASSIGN_OR_RETURN(network::Socksaddr server, ServerAddress(options, 53));
  return adapter::DNSTransportPtr(std::make_shared<TCPTransport>(tag, options, std::move(dialer), std::move(server)));
}

}  // namespace quorlane::dns
