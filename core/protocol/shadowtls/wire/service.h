// The ShadowTLS server and the client's side of it: the handshake of a
// real TLS server is relayed to the client, and the proxied stream follows
// it on the same connection.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/log/logger.h"
#include "core/common/network/dialer.h"
#include "core/option/tls_enums.h"
#include "core/protocol/shadowtls/wire/record.h"

namespace quorlane::shadowtls {

// A handshake server and the dialer that reaches it.
struct HandshakeServer {
  network::Socksaddr server;
  network::DialerPtr dialer;
};

struct ServiceUser {
  std::string name;
  std::string password;
};

struct ServiceConfig {
  int version = 1;
  std::string password;
  std::vector<ServiceUser> users;  // version 3
  HandshakeServer handshake;
  std::map<std::string, HandshakeServer> by_server_name;
  // Version 3: take over a client only when the handshake server chose
  // TLS 1.3, and whether the asked name itself may be the handshake server.
  bool strict_mode = false;
  option::WildcardSNI wildcard_sni = option::WildcardSNI::kOff;
  adapter::LoggerPtr logger;
};

class Service {
 public:
  // The unwrapped stream of a client that was taken over, with the name of
  // the user it proved to be (version 3; empty otherwise).
  using Handler = std::function<network::Task<void>(Context ctx, network::ConnPtr stream, std::string user)>;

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
  network::Task<Error> ServeV3(Context ctx, std::shared_ptr<network::BufferedConn> client, Handler handler);
  const HandshakeServer& Choose(const std::string& server_name) const;
  // The handshake server of version 3 for the asked name, by whether the
  // client proved to be one of the users.
  HandshakeServer ChooseV3(const std::string& server_name, bool authenticated) const;
  void WarnRelayed(const Context& ctx, std::string_view why) const;

  ServiceConfig config_;
  std::vector<std::string> passwords_;  // of the users, in their order
};

// The client's TLS handshake with the handshake server, run over `conn`;
// the connection is the caller's again once it returns.
using TLSHandshake = std::function<network::Task<Error>(Context ctx, network::ConnPtr conn)>;

// The client side: the unwrapped stream over `conn`, a connection to the
// ShadowTLS server. Version 1 returns `conn` itself after the handshake.
// For version 3 the handshake's ClientHello must carry the session ID of
// `SignSessionId` with `password`.
network::Task<Result<network::ConnPtr>> ClientHandshake(Context ctx, network::ConnPtr conn, int version,
                                                        const std::string& password, const TLSHandshake& handshake);
network::Task<Result<network::ConnPtr>> ClientHandshakeV3(Context ctx, network::ConnPtr conn,
                                                          const std::string& password, const TLSHandshake& handshake);

}  // namespace quorlane::shadowtls
