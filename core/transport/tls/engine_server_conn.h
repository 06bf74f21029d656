// EngineServerConn: a TLS 1.3 server connection on the core's own engine
// over any stream connection, for servers that answer the ClientHello
// themselves (REALITY's authenticated clients, Encrypted Client Hello).
// Bytes already read from the client (the ClientHello a caller inspected)
// are handed over first.
#pragma once

#include <vector>

#include "core/transport/tls/engine_conn.h"

namespace quorlane::tls {

class EngineServerConn final : public EngineConn<tlsengine::Server> {
 public:
  EngineServerConn(network::ConnPtr upstream, tlsengine::ServerConfig config, std::vector<uint8_t> received);

  ConnectionState State() const override;

 private:
  network::Task<Error> Begin() override;

  std::vector<uint8_t> received_;
};

}  // namespace quorlane::tls
