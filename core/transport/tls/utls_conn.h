// UTLSConn: a TLS client connection whose ClientHello copies a browser (or
// the standard client's plain hello with ECH), driven by the core's own
// engine over any stream connection.
#pragma once

#include <memory>

#include "core/transport/tls/engine_conn.h"

namespace quorlane::tls {

class UTLSConn final : public EngineConn<tlsengine::Client> {
 public:
  // `profile` is the hello the engine sends; it is kept alive here because a
  // generated hello belongs to its configuration.
  UTLSConn(network::ConnPtr upstream, std::shared_ptr<const tlsengine::HelloProfile> profile,
           tlsengine::ClientConfig config);

  ConnectionState State() const override;
  std::vector<uint8_t> ECHRetryConfigs() const override { return engine_.info().ech_retry_configs; }

 private:
  network::Task<Error> Begin() override;
  Error Finished(Error err) override;
};

}  // namespace quorlane::tls
