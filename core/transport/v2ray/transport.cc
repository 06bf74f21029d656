/*
 * Turns a configured type name into a concrete client or server transport. Both factories compare
 * the name with a fixed set and pass the matching option block, the TLS config and the other
 * arguments on to that transport's constructor. QUIC alone is reached through two function slots
 * that RegisterQUICConstructor fills, so this code does not include it. Registration must come
 * before the first factory call for QUIC, since nothing locks the slots.
 */
#include "core/transport/v2ray/transport.h"

#include "core/common/network/errors.h"
#include "core/transport/v2ray/grpc/grpc.h"
#include "core/transport/v2ray/http/client.h"
#include "core/transport/v2ray/http/server.h"
#include "core/transport/v2ray/httpupgrade/httpupgrade.h"
#include "core/transport/v2ray/websocket/client.h"
#include "core/transport/v2ray/websocket/server.h"

namespace quorlane::v2ray {
namespace {

// Filled once while the program starts, read-only afterwards.
QUICServerConstructor& QUICServerSlot() {
  // A function-local static is constructed at first use, so registering from another file's static
  // initialiser works whatever order the initialisers run in.
  static QUICServerConstructor slot;
  return slot;
}
QUICClientConstructor& QUICClientSlot() {
  static QUICClientConstructor slot;
  return slot;
}

Error UnknownType(const std::string& type) { return Error::New("unknown transport type: " + type); }

}  // namespace

const Error& ErrTLSRequired() {
  static const Error err = Error::New("TLS required");
  return err;
}

// A second call replaces both constructors; transports built earlier are unaffected.
void RegisterQUICConstructor(QUICServerConstructor server, QUICClientConstructor client) {
  QUICServerSlot() = std::move(server);
  QUICClientSlot() = std::move(client);
}

Result<ClientTransportPtr> NewClientTransport(const Context& ctx, network::DialerPtr dialer, network::Socksaddr server,
                                              const option::V2RayTransportOptions& options,
                                              tls::TLSClientConfigPtr tls) {
  const std::string& type = options.type;
  // The result is a success holding a null pointer, so callers must test the pointer as well as
  // the error.
  if (type.empty()) return ClientTransportPtr{};
  // Names match exactly and by case: "ws" is accepted, while "WS" runs through every test and ends
  // in UnknownType.
  if (type == "ws") return websocket::NewClient(ctx, std::move(dialer), server, options.websocket_options, std::move(tls));
  if (type == "http") return http::NewClient(ctx, std::move(dialer), server, options.http_options, std::move(tls));
  if (type == "grpc") return grpc::NewClient(ctx, std::move(dialer), server, options.grpc_options, std::move(tls));
  if (type == "httpupgrade")
    return httpupgrade::NewClient(ctx, std::move(dialer), server, options.httpupgrade_options, std::move(tls));
  if (type == "quic") {
    // TLS is tested before the slot, so QUIC without TLS reports "TLS required" even when no
    // constructor is registered.
    if (!tls) return ErrTLSRequired();
    if (!QUICClientSlot()) return network::ErrInvalidArgument();
    return QUICClientSlot()(ctx, std::move(dialer), std::move(server), options.quic_options, std::move(tls));
  }
  return UnknownType(type);
}

Result<ServerTransportPtr> NewServerTransport(const Context& ctx, adapter::LoggerPtr logger,
                                              const option::V2RayTransportOptions& options, tls::TLSServerConfigPtr tls,
                                              std::shared_ptr<adapter::UpstreamHandler> handler) {
  const std::string& type = options.type;
  if (type.empty()) return ServerTransportPtr{};
  if (type == "ws")
    return websocket::NewServer(ctx, std::move(logger), options.websocket_options, std::move(tls), std::move(handler));
  if (type == "http")
    return http::NewServer(ctx, std::move(logger), options.http_options, std::move(tls), std::move(handler));
  if (type == "grpc")
    return grpc::NewServer(ctx, std::move(logger), options.grpc_options, std::move(tls), std::move(handler));
  if (type == "httpupgrade")
    return httpupgrade::NewServer(ctx, std::move(logger), options.httpupgrade_options, std::move(tls),
                                  std::move(handler));
  if (type == "quic") {
    if (!tls) return ErrTLSRequired();
    // Calling an empty std::function would throw std::bad_function_call; an unregistered QUIC
    // becomes an ordinary error instead.
    if (!QUICServerSlot()) return network::ErrInvalidArgument();
    return QUICServerSlot()(ctx, std::move(logger), options.quic_options, std::move(tls), std::move(handler));
  }
  return UnknownType(type);
}

}  // namespace quorlane::v2ray
