// The debug HTTP server: memory figures, a request to hand free memory back
// to the system, and profiler pages, all under "/debug". One thread accepts,
// one thread serves each connection; Close stops and joins them all.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "core/common/result.h"

namespace quorlane::kellu {

using DebugRequest = boost::beast::http::request<boost::beast::http::string_body>;
using DebugResponse = boost::beast::http::response<boost::beast::http::string_body>;

class DebugServer {
 public:
  using ErrorHandler = std::function<void(const Error&)>;

  // Binds `address` ("host:port", "[v6]:port" or ":port" for every
  // interface) and serves. `on_error` hears of a serving failure other than
  // the server being closed.
  static Result<std::unique_ptr<DebugServer>> Listen(const std::string& address, ErrorHandler on_error);
  ~DebugServer();

  boost::asio::ip::tcp::endpoint LocalEndpoint() const { return endpoint_; }
  void Close();

  // Waits up to `seconds`, returning early (false) when the server closes.
  bool Sleep(std::chrono::seconds seconds);
  // Hands free memory back to the system on a thread of the server's, as
  // that can take a while; Close joins it. Does nothing while an earlier
  // one still runs or once the server is closed.
  void TrimMemory();

 private:
  DebugServer() = default;
  void AcceptLoop();
  void Serve(boost::asio::ip::tcp::socket& socket);

  struct Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };

  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  ErrorHandler on_error_;
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::list<Connection> connections_;
  std::thread trim_thread_;
  bool trimming_ = false;
};

// Answers one request of the debug routes; `server` lets slow routes stop
// when the server closes.
DebugResponse HandleDebugRequest(const DebugRequest& request, DebugServer& server);

// "1.5 kB": below 10 bytes the count and " B", else one decimal below 10
// and none from 10 up, in powers of 1024.
std::string FormatMemory(uint64_t bytes);

// The JSON body of "/debug/memory".
std::string MemoryReport();

}  // namespace quorlane::kellu
