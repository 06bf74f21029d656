// The DNS client: one question to one chosen server, with the query's
// domain strategy and client subnet, the answer cache, merging of identical
// questions in flight, the loopback guard, the rejected-response cache, the
// time limit, the caller's answer check and TTL normalisation.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/adapter/cache_file.h"
#include "core/adapter/dns.h"
#include "core/dns/cache.h"
#include "core/dns/forward.h"
#include "core/dns/message.h"
#include "core/dns/signal.h"
#include "core/common/log/logger.h"

namespace quorlane::dns {

using Addresses = std::vector<boost::asio::ip::address>;
// Decides from an answer's addresses whether the answer is accepted.
using ResponseCheck = std::function<bool(const Addresses&)>;

const Error& ErrNotCached();               // "not cached"
const Error& ErrResponseRejected();        // "response rejected"
const Error& ErrResponseRejectedCached();  // "response rejected: cached", also a rejection

struct ClientOptions {
  std::chrono::nanoseconds timeout{};  // 10 s when zero
  bool disable_cache = false;
  bool disable_expire = false;
  bool independent_cache = false;
  uint32_t cache_capacity = 0;  // raised to 1024
  std::optional<option::Prefix> client_subnet;
  // Called once by Start; may return null.
  std::function<std::shared_ptr<adapter::RDRCStore>()> rdrc;
  log::ContextLoggerPtr logger;
  // The clock behind cache expiry; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// An exchange's outcome; a rejected answer comes with the rejection error.
struct ExchangeResult {
  Message msg;  // empty when none
  Error err;
};

class Client {
 public:
  explicit Client(ClientOptions options);

  void Start();
  void ClearCache();
  network::Task<ExchangeResult> Exchange(Context ctx, adapter::DNSTransportPtr transport, Message query,
                                         adapter::DNSQueryOptions options, ResponseCheck check);
  network::Task<Result<Addresses>> Lookup(Context ctx, adapter::DNSTransportPtr transport, std::string domain,
                                          adapter::DNSQueryOptions options, ResponseCheck check);
  // Writes the cached answer to `query` (whose first question is `q`) into
  // `out` with the query's ID and returns its length, as Exchange would
  // answer it from the cache; 0 when Exchange has to run (no live entry, a
  // query of a shape that is not cached, a strategy or subnet that changes
  // the answer, `out` too small). A query it answers is well formed.
  // Never waits.
  size_t AnswerFromCache(const Context& ctx, const adapter::DNSTransport& transport, Bytes query, const Question& q,
                         const adapter::DNSQueryOptions& options, std::span<uint8_t> out);
  // Sends `query` (whose first question is `q`) straight to `transport`
  // when Exchange would send it there unchanged and the server takes
  // forwarded queries (see forward.h): no strategy or subnet that changes
  // it, no identical question on its way (that one is waited for by
  // Exchange). True once `forward` is on its way.
  bool Forward(adapter::DNSTransportPtr transport, Bytes query, const Question& q,
               const adapter::DNSQueryOptions& options, ForwardedQuery& forward);
  // Exchange's work on a forwarded query's answer, in place: TTLs, the
  // cache, the asker's ID, the EDNS fix-up, the log. An error when the
  // answer cannot be used.
  Error FinishForward(ForwardedQuery& forward, network::Buffer& answer);
  // A forwarded query that ended without an answer.
  void AbandonForward(ForwardedQuery& forward);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint Now() const { return options_.clock ? options_.clock() : std::chrono::steady_clock::now(); }
  AnswerCache* CacheFor() const { return cache_ ? cache_.get() : transport_cache_.get(); }
  // Writes the cache key of (question, server) into `key`.
  void Key(const Question& q, const adapter::DNSTransport& transport, std::string& key) const;
  // A live cached answer patched to its remaining TTL; `ttl` is that TTL.
  bool ReadCache(std::string_view key, Message& out, uint32_t& ttl);
  // The same into `out`; the answer's length, 0 for a miss.
  size_t ReadCache(std::string_view key, std::span<uint8_t> out, uint32_t& ttl);
  // Lowers the stored TTLs of `answer` to the time left and returns it.
  uint32_t PatchTTLs(std::span<uint8_t> answer, const AnswerCache::Hit& hit, TimePoint now) const;
  void WriteCache(std::string_view key, const Message& answer, uint32_t ttl);
  network::Task<Result<Addresses>> LookupOne(Context ctx, adapter::DNSTransportPtr transport, std::string name,
                                             uint16_t type, adapter::DNSQueryOptions options, ResponseCheck check);
  void LogAnswer(const Context& ctx, const char* event, Bytes msg, uint32_t ttl, bool with_summary);
  // Removes the in-flight entry `owned` holds for `q` and wakes its waiters.
  void EndMerge(const Question& q, std::shared_ptr<Signal>& owned);

  ClientOptions options_;
  std::shared_ptr<adapter::RDRCStore> rdrc_;
  std::unique_ptr<AnswerCache> cache_;
  std::unique_ptr<AnswerCache> transport_cache_;
  std::mutex inflight_mu_;
  std::unordered_map<std::string, std::shared_ptr<Signal>> inflight_;
};

}  // namespace quorlane::dns
