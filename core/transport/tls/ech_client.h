// The client side of Encrypted Client Hello: an outbound's "ech" object
// either fixes the configuration list or leaves it to the server's DNS
// HTTPS record, which `ECHClientConfig` fetches before a handshake that
// needs it and keeps for the record's TTL.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/adapter/dns.h"
#include "core/transport/tls/client.h"

namespace quorlane::tls {

// A lock a coroutine holds across a DNS exchange; waiting for it ends with
// the waiter's context.
class AsyncLock {
 public:
  // True once held; false when `ctx` ended first.
  network::Task<bool> Acquire(Context ctx);
  void Release();

 private:
  std::mutex mu_;
  bool held_ = false;
  uint64_t next_ = 0;
  std::list<std::pair<uint64_t, std::function<void()>>> waiters_;
};

class ECHClientConfig final : public ECHCapableConfig {
 public:
  using Clock = std::chrono::steady_clock;

  ECHClientConfig(std::shared_ptr<ECHCapableConfig> inner, std::shared_ptr<adapter::DNSRouter> dns_router,
                  std::string query_server_name);

  // Fetches the list when there is none or its TTL has passed, then runs
  // the inner configuration's handshake outside the lock.
  network::Task<Result<TLSConnPtr>> ClientHandshake(Context ctx, network::ConnPtr conn) override;
  // The fetch alone, under the lock (the TLS dialer runs it before its
  // own handshake so that it keeps the connection on failure).
  network::Task<Error> Prepare(Context ctx);
  // A copy whose first handshake fetches again.
  std::shared_ptr<TLSClientConfig> Clone() const override;

  // The inner configuration's own operations; none of them fetches.
  Result<TLSConnPtr> Client(network::ConnPtr conn) override { return inner_->Client(std::move(conn)); }
  std::vector<std::string> NextProtos() const override { return inner_->NextProtos(); }
  Result<SSL_CTX*> STDConfig() const override { return inner_->STDConfig(); }
  std::string ServerName() const override { return inner_->ServerName(); }
  void SetNextProtos(std::vector<std::string> protos) override { inner_->SetNextProtos(std::move(protos)); }
  void SetServerName(std::string name) override { inner_->SetServerName(std::move(name)); }
  std::vector<uint8_t> ECHConfigList() const override { return inner_->ECHConfigList(); }
  void SetECHConfigList(std::vector<uint8_t> list) override { inner_->SetECHConfigList(std::move(list)); }

  const std::shared_ptr<ECHCapableConfig>& Inner() const { return inner_; }

 private:
  // Under the lock: queries the HTTPS record when the list is stale.
  network::Task<Error> FetchIfStale(Context ctx);

  std::shared_ptr<ECHCapableConfig> inner_;
  std::shared_ptr<AsyncLock> access_ = std::make_shared<AsyncLock>();
  std::shared_ptr<adapter::DNSRouter> dns_router_;
  std::string query_server_name_;
  std::chrono::nanoseconds last_ttl_{0};  // 0: fetch at the next handshake
  Clock::time_point last_update_{};
};

// The DNS query for the HTTPS record (type 65) of `name` (a final dot is
// added when missing), recursion desired.
Result<std::vector<uint8_t>> NewHTTPSQuery(std::string name);
// The first "ech" service parameter of the response's HTTPS answers and
// that record's TTL; nothing when none carries one. A malformed response
// is an error.
struct HTTPSEch {
  std::vector<uint8_t> list;
  uint32_t ttl = 0;
};
Result<std::optional<HTTPSEch>> ReadHTTPSEch(std::span<const uint8_t> response);

// The "ech" object of an outbound's TLS options: a fixed list set on
// `inner` (which is returned), or an ECHClientConfig around it.
Result<TLSClientConfigPtr> ParseECHClientConfig(const Context& ctx, std::shared_ptr<ECHCapableConfig> inner,
                                                const option::OutboundTLSOptions& options);

}  // namespace quorlane::tls
