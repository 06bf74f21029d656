/*
 * Runs the TLS 1.3 server engine over a stream, feeding it the bytes a caller has already read
 * before anything from the upstream.
 */
#include "core/transport/tls/engine_server_conn.h"

namespace quorlane::tls {

// The read room fits one largest ciphertext plus its 5-byte record header.
EngineServerConn::EngineServerConn(network::ConnPtr upstream, tlsengine::ServerConfig config,
                                   std::vector<uint8_t> received)
    : EngineConn(std::move(upstream), tlsengine::kMaxCiphertext13 + 5, nullptr, std::move(config)),
      received_(std::move(received)) {}

network::Task<Error> EngineServerConn::Begin() {
  if (received_.empty()) co_return Error{};
  Error err = engine_.Feed(received_);
  received_.clear();
  // clear() keeps the capacity; this asks for the memory back, as the bytes are not needed again.
  received_.shrink_to_fit();
  if (err) {
    (void)co_await Flush();  // the alert telling the client why
    co_return err;
  }
  co_return Error{};
}

ConnectionState EngineServerConn::State() const {
  ConnectionState s;
  const auto& info = engine_.info();
  // Stays 0 until the handshake succeeds; 0x0304 is TLS 1.3.
  s.version = HandshakeComplete() ? 0x0304 : 0;
  s.handshake_complete = HandshakeComplete();
  s.cipher_suite = info.cipher_suite;
  s.negotiated_protocol = info.alpn;
  s.server_name = info.server_name;
  s.ech_accepted = info.ech_accepted;
  return s;
}

}  // namespace quorlane::tls
