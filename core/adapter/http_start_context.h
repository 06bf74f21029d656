// The HTTP clients of one core start, one per download detour, shared by
// the rule-set downloads of that start and released when they are done.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/root_pool.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/common/network/dialer.h"

namespace quorlane::adapter {

// An HTTP client whose every connection is dialled through one dialer.
// It keeps, per server address, the connection that carries many requests
// at once (HTTP/2), so that every download to one server shares it.
class HTTPClient {
 public:
  static constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(15);

  // What the client keeps for one server; its user knows the real type.
  class Multiplexed {
   public:
    virtual ~Multiplexed() = default;
    virtual void CloseIdleConnections() = 0;
  };

  HTTPClient(Context ctx, network::DialerPtr dialer) : ctx_(std::move(ctx)), dialer_(std::move(dialer)) {}

  const network::DialerPtr& Dialer() const { return dialer_; }
  // The roots servers are verified against (null: the system's).
  std::shared_ptr<X509_STORE> RootPool() const { return RootPoolFromContext(ctx_); }
  // HTTP/2 is offered first when the server speaks TLS.
  bool PreferHTTP2() const { return true; }

  // A new stream to `address` ("host:port") through the dialer.
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string address);
  // The shared connection kept for `address`, or null; and keeping one.
  std::shared_ptr<Multiplexed> FindMultiplexed(const std::string& address);
  void KeepMultiplexed(const std::string& address, std::shared_ptr<Multiplexed> multiplexed);
  // Closes what the kept connections carry no request on, and forgets them
  // all; the client stays usable.
  void CloseIdleConnections();

 private:
  Context ctx_;
  network::DialerPtr dialer_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Multiplexed>> multiplexed_;
};

class HTTPStartContext {
 public:
  explicit HTTPStartContext(Context ctx) : ctx_(std::move(ctx)) {}

  // The client for `detour` (the empty tag meaning the default outbound),
  // made with `dialer` the first time the tag is asked for.
  std::shared_ptr<adapter::HTTPClient> HTTPClient(const std::string& detour, network::DialerPtr dialer);
  // Closes the idle connections of every client; the clients stay cached.
  void Close();

 private:
  Context ctx_;
  std::mutex access_;
  std::map<std::string, std::shared_ptr<adapter::HTTPClient>> http_client_cache_;
};

std::unique_ptr<HTTPStartContext> NewHTTPStartContext(Context ctx);

}  // namespace quorlane::adapter
