// The naive inbound: an HTTP CONNECT proxy whose tunnels carry the naive
// padding, over HTTP/1.1 and HTTP/2 on a TCP listener (TLS or plain) and
// over HTTP/3 on a UDP socket. A request is admitted only with a
// "Padding" header and the Basic credentials of a configured user; each
// admitted tunnel is routed as one stream to the requested destination.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/option/naive.h"
#include "core/protocol/naive/wire/request.h"
#include "core/transport/listener/listening_inbound.h"
#include "core/transport/mux/session.h"
#include "core/transport/v2ray/http1/server.h"

namespace quorlane::naive {

// What the HTTP/3 side serves with; it is built in the companion folder.
class HTTP3Server {
 public:
  virtual ~HTTP3Server() = default;
  virtual Error Close() = 0;
};

class Inbound final : public listener::ListeningInbound {
 public:
  // One admitted request, whatever its HTTP version.
  struct Tunnel {
    network::ConnPtr stream;  // the request's stream, not yet padded
    network::Socksaddr source;
    network::Socksaddr destination;
    network::Socksaddr origin;  // the local address for HTTP/1.1
    std::string user;
  };

  Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, Context ctx,
          option::NaiveInboundOptions options, std::shared_ptr<const auth::Authenticator> users);
  void Init(tls::TLSServerConfigPtr tls);

  // The checks of a request of any version: the user, or why it is refused
  // (logged here, with the peer's address).
  Admission Admit(const Context& ctx, const network::Socksaddr& peer, const RequestFields& request) const;
  // Routes an admitted tunnel in the calling task and returns once it is
  // over. HTTP/2 and HTTP/3 streams are guarded so that nothing writes to
  // them after the request's handler is done.
  network::Task<void> RouteTunnel(Context ctx, Tunnel tunnel, bool guarded);

  const std::vector<std::string>& Networks() const { return networks_; }
  using ListeningInbound::Listen;

 private:
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  Error StartListening() override;
  Error StopFeeds() override;

  network::Task<void> ServeHTTP1(Context ctx, const v2ray::http1::RequestHead& request,
                                 v2ray::http1::Exchange& exchange);
  network::Task<void> ServeHTTP2(Context ctx, network::ConnPtr conn, network::Socksaddr remote);
  bool Serves(std::string_view network) const;

  Context ctx_;
  option::NaiveInboundOptions options_;
  std::vector<std::string> networks_;
  std::shared_ptr<const auth::Authenticator> users_;
  std::unique_ptr<v2ray::http1::Server> http_;
  std::unique_ptr<HTTP3Server> h3_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<mux::Session>> sessions_;
};

// Opens the HTTP/3 side of `inbound` (the companion folder builds it).
Result<std::unique_ptr<HTTP3Server>> ListenHTTP3(Context ctx, adapter::LoggerPtr logger,
                                                 std::shared_ptr<listener::Listener> listener,
                                                 std::shared_ptr<Inbound> inbound, tls::TLSServerConfigPtr tls,
                                                 const option::NaiveInboundOptions& options);

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::NaiveInboundOptions options);

}  // namespace quorlane::naive
