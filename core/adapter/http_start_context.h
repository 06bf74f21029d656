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
// It keeps idle connections for reuse per server address.
class HTTPClient {
 public:
  static constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(15);

  HTTPClient(Context ctx, network::DialerPtr dialer) : ctx_(std::move(ctx)), dialer_(std::move(dialer)) {}

  const network::DialerPtr& Dialer() const { return dialer_; }
  // The roots servers are verified against (null: the system's).
  std::shared_ptr<X509_STORE> RootPool() const { return RootPoolFromContext(ctx_); }
  // HTTP/2 is offered first when the server speaks TLS.
  bool PreferHTTP2() const { return true; }

  // A new stream to `address` ("host:port") through the dialer.
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string address);
  // A kept connection to `address`, or null; and keeping one for reuse.
  network::ConnPtr TakeIdle(const std::string& address);
  void PutIdle(const std::string& address, network::ConnPtr conn);
  // Closes every kept connection; the client stays usable.
  void CloseIdleConnections();

 private:
  Context ctx_;
  network::DialerPtr dialer_;
  std::mutex mu_;
  std::multimap<std::string, network::ConnPtr> idle_;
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
