// The controller's HTTP server: one acceptor and a coroutine per
// connection on a small thread pool, so requests and open streams are
// served side by side. Close stops the acceptor and every connection,
// streams included, and joins the threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/network/task_group.h"
#include "core/common/result.h"
#include "core/experimental/clashapi/exchange.h"

namespace quorlane::tls {
class TLSServerConfig;
}

namespace quorlane::clashapi {

class HttpServer {
 public:
  using RequestHandler = std::function<boost::asio::awaitable<void>(Exchange&)>;
  using ErrorHandler = std::function<void(const Error&)>;

  HttpServer(RequestHandler handler, ErrorHandler on_error);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" ("[v6]:port"; an empty host is every interface) and
  // serves until Close.
  Error Listen(const std::string& address);
  // Serves every connection over TLS with `config` (set before Listen).
  void SetTLS(std::shared_ptr<tls::TLSServerConfig> config) { tls_ = std::move(config); }
  boost::asio::ip::tcp::endpoint LocalEndpoint() const { return endpoint_; }
  // Ends every open connection and stream, keeping the listener.
  void StopConnections();
  void Close();

 private:
  boost::asio::awaitable<void> AcceptLoop();
  boost::asio::awaitable<void> Serve(std::shared_ptr<Connection> conn);

  RequestHandler handler_;
  ErrorHandler on_error_;
  std::shared_ptr<tls::TLSServerConfig> tls_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::vector<std::thread> threads_;
  // The accept loop and the connections; all have ended once Close has
  // joined the threads.
  network::TaskGroup tasks_;
  std::mutex mu_;
  bool closed_ = false;
  std::list<std::weak_ptr<Connection>> connections_;
};

// Splits "host:port"; the host keeps no brackets.
Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& address);

}  // namespace quorlane::clashapi
