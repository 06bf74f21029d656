// The "http" transport's server: one stream per request, over HTTP/1.1
// (the stream takes the connection over behind the 200 head) or HTTP/2
// (a stream per request, over TLS or with prior knowledge). Host, path
// prefix and method are checked first.
#pragma once

#include <atomic>
#include <chrono>
#include <unordered_map>

#include "core/option/v2ray_transport.h"
#include "core/transport/mux/h2_session.h"
#include "core/transport/v2ray/http1/server.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::v2ray::http {

// The largest declared body read before an HTTP/1.1 stream starts.
inline constexpr size_t kMaxRequestBody = 64 * 1024;

class Server final : public ServerTransport, public std::enable_shared_from_this<Server> {
 public:
  Server(Context ctx, adapter::LoggerPtr logger, const option::V2RayHTTPOptions& options, tls::TLSServerConfigPtr tls,
         std::shared_ptr<adapter::UpstreamHandler> handler);
  Error Close() override;
  std::vector<std::string> Network() const override { return {"tcp"}; }
  network::Task<Error> Serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener) override;
  network::Task<Error> ServePacket(std::shared_ptr<network::UdpPacketConn>) override;

  // The check shared by both versions: the status and reason of a refusal.
  std::optional<mux::H2Refusal> Check(std::string_view host, std::string_view path, std::string_view method) const;

 private:
  network::Task<void> ServeHTTP(Context ctx, const http1::RequestHead& request, http1::Exchange& exchange);
  network::Task<void> ServeHTTP2(Context ctx, network::ConnPtr conn, network::Socksaddr remote);
  // Each HTTP/2 request's source (X-Forwarded-For or the peer), by stream.
  using SourceMap = std::pair<std::mutex, std::unordered_map<uint32_t, network::Socksaddr>>;
  network::Task<void> AcceptHTTP2(Context ctx, mux::SessionPtr session, network::Socksaddr remote,
                                  std::shared_ptr<SourceMap> sources, std::shared_ptr<std::atomic<uint64_t>> accepted);
  // Closes `session` once it has been without streams for `idle`.
  static network::Task<void> WatchIdle(mux::SessionPtr session, std::shared_ptr<std::atomic<uint64_t>> accepted,
                                       std::chrono::nanoseconds idle);
  void Refused(const Context& ctx, const network::Socksaddr& remote, const Error& reason) const;
  // Hands an HTTP/2 stream to the handler on a task of `streams_`, to its end.
  void HandOver(Context ctx, network::ConnPtr stream, network::Socksaddr source);

  Context ctx_;
  adapter::LoggerPtr logger_;
  std::shared_ptr<adapter::UpstreamHandler> handler_;
  std::vector<std::string> hosts_;
  std::string path_;
  std::string method_;
  std::chrono::nanoseconds idle_timeout_;  // HTTP/2 connections without streams; 0: never closed for it
  http1::HeaderList response_headers_;  // canonical names, the last value of each
  std::unique_ptr<http1::Server> http_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<mux::Session>> sessions_;
  // The HTTP/2 streams being served; Close ends them by closing them.
  network::TaskGroup streams_;
};

Result<ServerTransportPtr> NewServer(const Context& ctx, adapter::LoggerPtr logger,
                                     const option::V2RayHTTPOptions& options, tls::TLSServerConfigPtr tls,
                                     std::shared_ptr<adapter::UpstreamHandler> handler);

}  // namespace quorlane::v2ray::http
