// The "http" transport's client. Without TLS every stream is one
// HTTP/1.1 request on a connection of its own, its head sent with the
// first bytes and the raw connection used after the response head. With
// TLS every stream is one HTTP/2 request on a connection shared by the
// transport's dials, the request body carrying our bytes and the response
// body the server's.
#pragma once

#include <mutex>
#include <random>

#include "core/option/v2ray_transport.h"
#include "core/transport/mux/h2_session.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::v2ray::http {

// The authority an HTTP/2 request names when no host is configured.
inline constexpr const char* kPlaceholderHost = "transport.corvane.invalid";

// The plain-mode request head for one stream: the request line, a Host
// header (when the configured ones have none), every configured header as
// one line of its values joined by ", ", and the blank line.
std::string PlainRequestHead(const std::string& method, const std::string& path, const std::string& host,
                             const std::map<std::string, std::vector<std::string>>& headers);

class Client final : public ClientTransport {
 public:
  // Plain mode.
  Client(network::DialerPtr dialer, network::Socksaddr server, std::string method, std::string path,
         std::vector<std::string> hosts, std::map<std::string, std::vector<std::string>> headers);
  // HTTP/2 mode, over `dialer` (which runs TLS).
  Client(network::DialerPtr dialer, network::Socksaddr server, std::shared_ptr<const mux::H2Exchange> exchange,
         mux::KeepAlive keep_alive);

  // Closes the shared HTTP/2 connection (its streams fail); the next dial
  // opens another.
  Error Close() override;
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx) override;

 private:
  network::Task<Result<network::ConnPtr>> DialHTTP2(Context ctx);
  const std::string& PickHost();

  network::DialerPtr dialer_;
  network::Socksaddr server_;
  // Plain mode.
  std::string method_, path_;
  std::vector<std::string> hosts_;
  std::map<std::string, std::vector<std::string>> headers_;
  std::minstd_rand pick_{std::random_device{}()};
  // HTTP/2 mode.
  std::shared_ptr<const mux::H2Exchange> exchange_;
  mux::KeepAlive keep_alive_;
  std::mutex mu_;
  mux::SessionPtr session_;
};

Result<ClientTransportPtr> NewClient(const Context& ctx, network::DialerPtr dialer, network::Socksaddr server,
                                     const option::V2RayHTTPOptions& options, tls::TLSClientConfigPtr tls);

}  // namespace quorlane::v2ray::http
