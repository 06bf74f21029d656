/*
 * Supplies the ECH configuration list for client handshakes, either fixed from the options or
 * fetched through the DNS router. Prepare takes the AsyncLock, lets FetchIfStale query and store a
 * list if the present one is missing or expired, and releases the lock before any handshake
 * starts. The query is built and its answer parsed by hand on raw DNS messages, with each length
 * checked before the bytes are read. The list itself lives in the inner configuration, while the
 * wrapper keeps only its age and TTL, which are guarded by the same lock.
 */
#include "core/transport/tls/ech_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/context_asio.h"
#include "core/common/service/registry.h"
#include "core/dnsmsg/rcode.h"
#include "core/transport/tls/ech.h"
#include "core/transport/tls/ossl.h"

namespace quorlane::tls {

namespace asio = boost::asio;
using network::Task;

namespace {

constexpr uint16_t kTypeHTTPS = 65;
constexpr uint16_t kClassINET = 1;
constexpr uint16_t kSvcParamECH = 5;

// Network byte order: 0x01 0x2c gives 300. The caller must have checked that at + 1 is inside the
// span.
uint16_t Read16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Skips a possibly compressed name at `at`; the offset after it, or 0 when
// it runs out of the message.
size_t SkipDNSName(std::span<const uint8_t> msg, size_t at) {
  // The longest legal name has 127 labels and the root, which just fits in 128 rounds. A name of
  // "www" at offset 12 moves from 12 to 16, finds the zero byte there and returns 17.
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= msg.size()) return 0;
    const uint8_t len = msg[at];
    // A compression pointer ends the name and takes two bytes, so one at offset 30 gives 32. It is
    // not followed, as only the position after the name matters, and so a pointer cycle can't trap
    // the loop.
    if ((len & 0xc0) == 0xc0) return at + 2 <= msg.size() ? at + 2 : 0;
    if (len & 0xc0) return 0;
    if (len == 0) return at + 1;
    at += 1 + len;
  }
  return 0;
}

}  // namespace

Task<bool> AsyncLock::Acquire(Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // The timer never expires by itself; it serves as an event that Release fires by cancelling
    // it. Each round needs a new one with its own waiter entry, because Release empties the list.
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      // A free lock is taken without looking at `ctx`, so an ended context fails only a caller
      // that had to wait.
      if (!held_) {
        held_ = true;
        co_return true;
      }
      id = ++next_;
      std::weak_ptr<asio::steady_timer> weak = timer;
      waiters_.emplace_back(id, [weak, executor] {
        // Release may run on another thread, so the cancel is posted to the waiter's executor
        // instead of touching the timer from there. The weak pointer covers a waiter that has
        // already left.
        asio::post(executor, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      });
    }
    auto woke = co_await (timer->async_wait(asio::as_tuple(asio::use_awaitable)) || WaitDone(ctx));
    {
      std::lock_guard lock(mu_);
      // Needed when the context ended the wait; after a Release the entry is already gone and this
      // removes nothing.
      waiters_.remove_if([id](const auto& w) { return w.first == id; });
    }
    if (woke.index() == 1 || ctx.Done()) co_return false;
  }
}

void AsyncLock::Release() {
  std::list<std::pair<uint64_t, std::function<void()>>> wake;
  {
    std::lock_guard lock(mu_);
    held_ = false;
    // The callbacks are taken out under the mutex and run after it is dropped. Waking all waiters
    // matters: if only one were woken and its context had just ended, it would leave without the
    // lock and the others would sleep on.
    wake.swap(waiters_);
  }
  // Every waiter tries again; one of them takes the lock.
  for (auto& [id, fn] : wake) fn();
}

Result<std::vector<uint8_t>> NewHTTPSQuery(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  std::vector<uint8_t> q = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};  // recursion desired, one question
  // The root name has no labels, and its lone dot would be refused below as an empty one.
  if (name != ".") {
    size_t start = 0;
    while (start < name.size()) {
      // A dot is always found, since the name ends in one. "a.example." becomes 1, "a", 7,
      // "example", which is 10 bytes before the closing zero; "a..b" fails on its empty label.
      const size_t dot = name.find('.', start);
      const size_t len = dot - start;
      if (len == 0 || len > 63) return Error::New("bad query name: " + name);
      q.push_back(static_cast<uint8_t>(len));
      q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
      start = dot + 1;
    }
    // The 12 header bytes don't count. 254 bytes of labels plus the closing zero make 255, the DNS
    // limit for a name.
    if (q.size() - 12 > 254) return Error::New("bad query name: " + name);
  }
  q.push_back(0);
  q.insert(q.end(), {0, static_cast<uint8_t>(kTypeHTTPS), 0, static_cast<uint8_t>(kClassINET)});
  return q;
}

Result<std::optional<HTTPSEch>> ReadHTTPSEch(std::span<const uint8_t> msg) {
  const Error bad = Error::New("malformed DNS response");
  if (msg.size() < 12) return bad;
  const uint16_t questions = Read16(msg, 4), answers = Read16(msg, 6);
  size_t at = 12;
  for (uint16_t i = 0; i < questions; ++i) {
    at = SkipDNSName(msg, at);
    if (at == 0 || at + 4 > msg.size()) return bad;
    at += 4;
  }
  for (uint16_t i = 0; i < answers; ++i) {
    at = SkipDNSName(msg, at);
    // Type, class, TTL and data length take 10 bytes together.
    if (at == 0 || at + 10 > msg.size()) return bad;
    const uint16_t type = Read16(msg, at);
    // The halves 0x0001 and 0x5180 give 86400 seconds.
    const uint32_t ttl = static_cast<uint32_t>(Read16(msg, at + 4)) << 16 | Read16(msg, at + 6);
    const size_t rdlen = Read16(msg, at + 8);
    at += 10;
    if (at + rdlen > msg.size()) return bad;
    const size_t end = at + rdlen;
    const size_t rdata = at;
    // Moved on before the record is examined, so skipping a record of another type, or finishing
    // one without the wanted key, leaves `at` on the next answer.
    at = end;
    if (type != kTypeHTTPS) continue;
    // SvcPriority, TargetName (never compressed), then the parameters.
    if (rdlen < 3) return bad;
    // The span is cut at the record's end so that the name can't run into the next record; the 2
    // skips the priority.
    size_t p = SkipDNSName(msg.first(end), rdata + 2);
    if (p == 0) return bad;
    while (p < end) {
      if (p + 4 > end) return bad;
      const uint16_t key = Read16(msg, p);
      const size_t len = Read16(msg, p + 2);
      p += 4;
      if (p + len > end) return bad;
      if (key == kSvcParamECH) return std::optional<HTTPSEch>(HTTPSEch{{msg.begin() + p, msg.begin() + p + len}, ttl});
      p += len;
    }
  }
  return std::optional<HTTPSEch>();
}

ECHClientConfig::ECHClientConfig(std::shared_ptr<ECHCapableConfig> inner,
                                 std::shared_ptr<adapter::DNSRouter> dns_router, std::string query_server_name)
    : inner_(std::move(inner)), dns_router_(std::move(dns_router)), query_server_name_(std::move(query_server_name)) {}

std::shared_ptr<TLSClientConfig> ECHClientConfig::Clone() const {
  auto inner = std::dynamic_pointer_cast<ECHCapableConfig>(inner_->Clone());
  // The clone gets a lock of its own, so its fetches don't wait for this configuration's.
  auto copy = std::make_shared<ECHClientConfig>(std::move(inner), dns_router_, query_server_name_);
  copy->last_update_ = last_update_;  // the TTL is not copied: the clone fetches first
  return copy;
}

Task<Error> ECHClientConfig::FetchIfStale(Context ctx) {
  // With a TTL of 300 the list is reused up to 300 seconds after the fetch and queried again after
  // that. A record with TTL 0 is never fresh, so it is fetched for each handshake.
  const bool fresh = !inner_->ECHConfigList().empty() && last_ttl_.count() != 0 &&
                     Clock::now() - last_update_ <= last_ttl_;
  if (fresh) co_return Error();
  std::string name = query_server_name_.empty() ? inner_->ServerName() : query_server_name_;
  auto query = NewHTTPSQuery(std::move(name));
  if (!query) co_return Wrap("fetch ECH config list", query.error());
  if (!dns_router_) co_return Wrap("fetch ECH config list", Error::New("no DNS router"));
  auto response = co_await dns_router_->Exchange(ctx, std::move(*query), adapter::DNSQueryOptions{});
  if (!response) co_return Wrap("fetch ECH config list", response.error());
  if (response->size() < 12) co_return Wrap("fetch ECH config list", Error::New("malformed DNS response"));
  // The response code is the low four bits of the fourth header byte: 0x83 gives 3. The size check
  // above makes the read valid.
  if (const int rcode = (*response)[3] & 0x0f; rcode != 0) {
    co_return Wrap("fetch ECH config list", dnsmsg::RcodeError(rcode));
  }
  auto found = ReadHTTPSEch(*response);
  if (!found) co_return Wrap("fetch ECH config list", found.error());
  if (*found) {
    // A list that does not parse is refused here rather than at every
    // handshake that would use it.
    if (auto parsed = tlsengine::ParseEchConfigList((*found)->list); !parsed) {
      co_return Wrap("decode ECH config", parsed.error());
    }
    // Reached only once the list has parsed, so a bad answer leaves the earlier list and its age
    // as they were.
    last_ttl_ = std::chrono::seconds((*found)->ttl);
    last_update_ = Clock::now();
    inner_->SetECHConfigList(std::move((*found)->list));
  }
  // An answer without the parameter is no error while an older list is still held; its age is not
  // renewed, so the next call queries again.
  if (inner_->ECHConfigList().empty()) co_return Error::New("no ECH config found in DNS records");
  co_return Error();
}

Task<Error> ECHClientConfig::Prepare(Context ctx) {
  // Keeps the lock alive even if the configuration goes while a fetch waits.
  auto access = access_;
  if (!co_await access->Acquire(ctx)) co_return Wrap("fetch ECH config list", ctx.Err());
  // Staleness is judged under the lock, so callers that waited behind a successful fetch find the
  // list fresh and send no query of their own while its TTL lasts.
  Error err = co_await FetchIfStale(ctx);
  access->Release();
  co_return err;
}

Task<Result<TLSConnPtr>> ECHClientConfig::ClientHandshake(Context ctx, network::ConnPtr conn) {
  if (Error err = co_await Prepare(ctx)) co_return err;
  auto client = inner_->Client(std::move(conn));
  if (!client) co_return client.error();
  // A refusal of ECH is returned as it is; the second attempt with the server's configurations
  // belongs to the dialer.
  if (Error e = co_await (*client)->HandshakeContext(ctx)) co_return e;
  co_return std::move(*client);
}

Result<TLSClientConfigPtr> ParseECHClientConfig(const Context& ctx, std::shared_ptr<ECHCapableConfig> inner,
                                                const option::OutboundTLSOptions& options) {
  // The caller must have checked that the "ech" object is present.
  const auto& ech = *options.ech;
  QL_ASSIGN_OR_RETURN(std::string text, TextOrFile(ech.config, ech.config_path, "read ECH config"));
  if (LegacyECHOptionsSet(ech.pq_signature_schemes_enabled, ech.dynamic_record_sizing_disabled)) {
    return Error::New(kLegacyECHOptions);
  }
  // No text from either source selects the DNS lookup; otherwise the list is set once and no
  // wrapper is needed.
  if (text.empty()) {
    return TLSClientConfigPtr(std::make_shared<ECHClientConfig>(
        std::move(inner), service::FromContext<adapter::DNSRouter>(ctx), ech.query_server_name));
  }
  QL_ASSIGN_OR_RETURN(auto list, ParseECHConfigsPEM(text));
  inner->SetECHConfigList(std::move(list));
  return TLSClientConfigPtr(std::move(inner));
}

}  // namespace quorlane::tls
