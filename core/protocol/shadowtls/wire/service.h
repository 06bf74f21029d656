// The ShadowTLS server of versions 1 and 2 and the client's side of both:
// the handshake of a real TLS server is relayed to the client, and the
// proxied stream follows it on the same connection.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/log/logger.h"
#include "core/common/network/dialer.h"
#include "core/protocol/shadowtls/wire/record.h"

namespace quorlane::shadowtls {

// A handshake server and the dialer that reaches it.
struct HandshakeServer {
  network::Socksaddr server;
  network::DialerPtr dialer;
};

struct ServiceConfig {
  int version = 1;
  std::string password;
  // Of users (version 3) only the presence is checked here.
  size_t users = 0;
  HandshakeServer handshake;
  std::map<std::string, HandshakeServer> by_server_name;
  bool wildcard_sni = false;
  adapter::LoggerPtr logger;
};

class Service {
 public:
  // The unwrapped stream of a client that was taken over.
  using Handler = std::function<network::Task<void>(Context ctx, network::ConnPtr stream)>;

  // Fails with "missing default handshake information", "unknown protocol
  // version: N" or "missing users", in that order of checks.
  static Result<std::unique_ptr<Service>> New(ServiceConfig config);

  // Serves one accepted connection: returns once it was handed to
  // `handler` and that returned, relayed to the handshake server to its
  // end, or failed.
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, Handler handler);

 private:
  explicit Service(ServiceConfig config) : config_(std::move(config)) {}
  network::Task<Error> ServeV1(Context ctx, std::shared_ptr<network::BufferedConn> client, Handler handler);
  network::Task<Error> ServeV2(Context ctx, std::shared_ptr<network::BufferedConn> client, Handler handler);
  const HandshakeServer& Choose(const std::string& server_name) const;

  ServiceConfig config_;
};

// The client's TLS handshake with the handshake server, run over `conn`;
// the connection is the caller's again once it returns.
using TLSHandshake = std::function<network::Task<Error>(Context ctx, network::ConnPtr conn)>;

// The client side: the unwrapped stream over `conn`, a connection to the
// ShadowTLS server. Version 1 returns `conn` itself after the handshake.
network::Task<Result<network::ConnPtr>> ClientHandshake(Context ctx, network::ConnPtr conn, int version,
                                                        const std::string& password, const TLSHandshake& handshake);

}  // namespace quorlane::shadowtls
