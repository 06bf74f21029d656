// The "grpc" transport in its lite form: each stream is one gRPC-style
// call ("POST /<service>/Tun") over pooled HTTP/2 connections, its bytes
// in gRPC messages, with no gRPC library.
#pragma once

#include <mutex>

#include "core/common/network/task_group.h"
#include "core/option/v2ray_transport.h"
#include "core/transport/mux/h2_session.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::v2ray::grpc {

// "/" + the service name as one escaped segment + "/Tun".
std::string RequestPath(const std::string& service_name);

class Client final : public ClientTransport {
 public:
  Client(network::DialerPtr dialer, network::Socksaddr server, std::shared_ptr<const mux::H2Exchange> exchange,
         mux::KeepAlive keep_alive)
      : dialer_(std::move(dialer)), server_(server), exchange_(std::move(exchange)), keep_alive_(keep_alive) {}
  // Closes the pooled connection; the next dial opens another.
  Error Close() override;
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx) override;

 private:
  network::DialerPtr dialer_;
  network::Socksaddr server_;
  std::shared_ptr<const mux::H2Exchange> exchange_;
  mux::KeepAlive keep_alive_;  // the idle probe and its deadline
  std::mutex mu_;
  mux::SessionPtr session_;
};

class Server final : public ServerTransport, public std::enable_shared_from_this<Server> {
 public:
  Server(Context ctx, adapter::LoggerPtr logger, const option::V2RayGRPCOptions& options, tls::TLSServerConfigPtr tls,
         std::shared_ptr<adapter::UpstreamHandler> handler);
  Error Close() override;
  std::vector<std::string> Network() const override { return {"tcp"}; }
  network::Task<Error> Serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener) override;
  network::Task<Error> ServePacket(std::shared_ptr<network::UdpPacketConn>) override;

 private:
  network::Task<void> ServeConn(network::ConnPtr conn, network::Socksaddr remote);

  Context ctx_;
  adapter::LoggerPtr logger_;
  tls::TLSServerConfigPtr tls_;
  std::shared_ptr<adapter::UpstreamHandler> handler_;
  std::string path_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<boost::asio::ip::tcp::acceptor>> listeners_;
  std::vector<std::weak_ptr<mux::Session>> sessions_;
  std::vector<std::weak_ptr<network::Conn>> conns_;
  network::TaskGroup tasks_;
};

Result<ClientTransportPtr> NewClient(const Context& ctx, network::DialerPtr dialer, network::Socksaddr server,
                                     const option::V2RayGRPCOptions& options, tls::TLSClientConfigPtr tls);
Result<ServerTransportPtr> NewServer(const Context& ctx, adapter::LoggerPtr logger,
                                     const option::V2RayGRPCOptions& options, tls::TLSServerConfigPtr tls,
                                     std::shared_ptr<adapter::UpstreamHandler> handler);

}  // namespace quorlane::v2ray::grpc
