/*
 * Answers DNS questions from the cache or from one chosen server. Exchange is the full path:
 * cache, wait for an identical question in flight, loopback and rejection checks, the server, then
 * TTL normalisation and storing. AnswerFromCache and Forward are shortcuts that decline whatever
 * needs Exchange, and a forwarded query is completed by FinishForward or given up by
 * AbandonForward. Both paths share the in-flight table under inflight_mu_: whoever inserts an
 * entry must remove it and set its signal, or later askers of that question keep waiting.
 */
#include "core/dns/client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/dns/name_case.h"

namespace quorlane::dns {
namespace {

using option::DomainStrategy;

constexpr auto kDefaultTimeout = std::chrono::seconds(10);
constexpr uint32_t kMinCapacity = 1024;

// The server an exchange is running on, so a server that asks itself
// through the router is caught.
struct ExchangeTransportTag {
  std::string tag;
};

// One question, no authority records, and at most one additional record
// that is a bare OPT (UDP size above 0, no extended code, version or
// flags, no options).
bool CacheableShape(Bytes msg) {
  Header h;
  if (!ReadHeader(msg, h) || h.qdcount != 1 || h.nscount != 0) return false;
  if (h.ancount != 0) return false;
  if (h.arcount == 0) return true;
  if (h.arcount != 1) return false;
  bool ok = false;
  // Looks at the first record and stops. An OPT packs extended code, version and flags into its
  // TTL field, so ttl == 0 tests all three, and ok stays false when no record can be read.
  WalkRecords(msg, [&](const RecordRef& r) {
    ok = r.type == kTypeOPT && r.rclass > 0 && r.ttl == 0 && r.rdlength == 0;
    return false;
  });
  return ok;
}

// The TTL an answer is normalised to.
uint32_t AnswerTTL(Bytes msg) {
  Header h;
  ReadHeader(msg, h);
  uint32_t ttl = 0;
  if (h.ancount == 0) {
    WalkRecords(msg, [&](const RecordRef& r) {
      if (r.section != 2 || r.type != kTypeSOA) return true;
      // A negative answer lives for the smaller of the SOA's TTL and its minimum field, the last 4
      // bytes of the record: TTL 3600 with minimum 300 gives 300. The length test keeps the read
      // inside the record data.
      if (r.rdlength >= 4) ttl = std::min(r.ttl, Get32(&msg[r.End() - 4]));
      return false;
    });
  }
  // Otherwise the smallest non-zero TTL counts: 300 and 60 give 60. OPT is left out because its
  // TTL field holds flags, not a time. If no record has a TTL above 0 the result is 0, which
  // WriteCache does not store.
  if (ttl == 0) {
    WalkRecords(msg, [&](const RecordRef& r) {
      if (r.type != kTypeOPT && r.ttl != 0 && (ttl == 0 || r.ttl < ttl)) ttl = r.ttl;
      return true;
    });
  }
  return ttl;
}

// The TTL field of an OPT holds 8 bits of extended code, 8 of version and 16 of flags: 0x00018000
// is version 1 with the DO flag set.
uint8_t EDNSVersion(const RecordRef& opt) { return uint8_t(opt.ttl >> 16); }

}  // namespace

// The error objects here are built on first use and never freed, so the references stay valid even
// while other statics are destroyed at exit.
const Error& ErrNotCached() {
  static const Error* e = new Error(Error::New("not cached"));
  return *e;
}
const Error& ErrResponseRejected() {
  static const Error* e = new Error(Error::New("response rejected"));
  return *e;
}
const Error& ErrResponseRejectedCached() {
  static const Error* e = new Error(Error::Annotated("response rejected: cached", ErrResponseRejected()));
  return *e;
}

// At most one of the two caches exists, and neither does when caching is disabled. CacheFor then
// returns null, which the read and write helpers treat as a miss or as nothing to do.
Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (options_.timeout <= std::chrono::nanoseconds::zero()) options_.timeout = kDefaultTimeout;
  const size_t capacity = std::max(options_.cache_capacity, kMinCapacity);
  if (!options_.disable_cache) {
    if (options_.independent_cache)
      transport_cache_ = std::make_unique<AnswerCache>(capacity);
    else
      cache_ = std::make_unique<AnswerCache>(capacity);
  }
}

void Client::Start() {
  if (options_.rdrc) rdrc_ = options_.rdrc();
}

void Client::ClearCache() {
  if (cache_) cache_->Clear();
  if (transport_cache_) transport_cache_->Clear();
}

void Client::Key(const Question& q, const adapter::DNSTransport& transport, std::string& key) const {
  // Names are case-insensitive: every spelling shares one entry.
  key.clear();
  AppendFoldedName(q, key);
  // Type and class follow the name in big-endian order, so HTTPS (65) adds the bytes 0x00 0x41.
  // The server tag must stay last: Forward and Exchange cut the key to name_len + 4 bytes to get
  // the question alone.
  key.push_back(char(q.type >> 8));
  key.push_back(char(q.type));
  key.push_back(char(q.qclass >> 8));
  key.push_back(char(q.qclass));
  if (transport_cache_) {
    key.push_back('\0');
    key += transport.Tag();
  }
}

bool Client::ReadCache(std::string_view key, Message& out, uint32_t& ttl) {
  AnswerCache* cache = CacheFor();
  if (!cache) return false;
  const TimePoint now = Now();
  auto hit = cache->Get(key, now, out);
  if (!hit) return false;
  ttl = PatchTTLs(out, *hit, now);
  return true;
}

size_t Client::ReadCache(std::string_view key, std::span<uint8_t> out, uint32_t& ttl) {
  AnswerCache* cache = CacheFor();
  if (!cache) return 0;
  const TimePoint now = Now();
  auto hit = cache->Get(key, now, out);
  if (!hit) return 0;
  ttl = PatchTTLs(out.first(hit->size), *hit, now);
  return hit->size;
}

uint32_t Client::PatchTTLs(std::span<uint8_t> answer, const AnswerCache::Hit& hit, TimePoint now) const {
  // Without expiry the stored TTLs are left as they are, and the 0 returned serves just as the
  // reported TTL.
  if (options_.disable_expire || !hit.expires) return 0;
  // The cast drops fractions: 59.9 seconds left become 59, and an entry in its last second is
  // served with TTL 0. The clamp keeps a negative value from turning into a huge unsigned TTL.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*hit.expires - now).count();
  const uint32_t ttl = uint32_t(std::max<int64_t>(0, left));
  // Answers are stored with one TTL throughout (normalised before
  // storing), so every record gets the time left.
  SetAllTTLs(answer, ttl);
  return ttl;
}

size_t Client::AnswerFromCache(const Context& ctx, const adapter::DNSTransport& transport, Bytes query,
                               const Question& q, const adapter::DNSQueryOptions& options, std::span<uint8_t> out) {
  // The cache key does not include the client subnet, so a query that carries one must not be
  // answered from here.
  if (options_.disable_cache || options.disable_cache || options.client_subnet || options_.client_subnet) return 0;
  if ((q.type == kTypeA && options.strategy == DomainStrategy::kIPv6Only) ||
      (q.type == kTypeAAAA && options.strategy == DomainStrategy::kIPv4Only))
    return 0;
  if (!CacheableShape(query)) return 0;
  // One key buffer per thread: its capacity stays, so the key costs no
  // allocation after the first query.
  thread_local std::string key;
  Key(q, transport, key);
  uint32_t ttl = 0;
  const size_t n = ReadCache(key, out, ttl);
  if (n == 0) return 0;
  LogAnswer(ctx, "cached", out.first(n), ttl, true);
  // The stored bytes carry the ID and the name spelling of the query that filled the entry, so
  // both are replaced with those of this asker.
  SetID(out, Get16(query.data()));
  SetQuestionCase(out.first(n), q);
  return n;
}

bool Client::Forward(adapter::DNSTransportPtr transport, Bytes query, const Question& q,
                     const adapter::DNSQueryOptions& options, ForwardedQuery& forward) {
  QueryForwarder* forwarder = transport->Forwarder();
  if (!forwarder || query.size() > kMaxForwardedQuery) return false;
  // What changes the query or its answer on the way is Exchange's.
  if (options.client_subnet || options_.client_subnet) return false;
  if ((q.type == kTypeA && options.strategy == DomainStrategy::kIPv6Only) ||
      (q.type == kTypeAAAA && options.strategy == DomainStrategy::kIPv4Only))
    return false;
  // Under these strategies Exchange filters address hints out of HTTPS answers, a step
  // FinishForward does not have.
  if (q.type == kTypeHTTPS &&
      (options.strategy == DomainStrategy::kIPv4Only || options.strategy == DomainStrategy::kIPv6Only))
    return false;
  // Declining is enough for a loop: Exchange makes the same test and returns the error.
  if (auto tag = forward.ctx.Value<ExchangeTransportTag>(); tag && tag->tag == transport->Tag()) return false;
  forward.cacheable = CacheableShape(query) && !options_.disable_cache && !options.disable_cache;
  if (forward.cacheable) {
    // One question on its way at a time: a second one waits in Exchange.
    thread_local std::string key;
    Key(q, *transport, key);
    // Cuts off the server tag, so that questions merge as they do in Exchange: a name_len of 17
    // leaves 21 bytes.
    key.resize(size_t(q.name_len) + 4);
    std::lock_guard lock(inflight_mu_);
    // try_emplace first inserts a null pointer. The signal is filled in under the same lock, so no
    // other asker can pick up the null.
    auto [it, inserted] = inflight_.try_emplace(key);
    if (!inserted) return false;
    it->second = std::make_shared<Signal>();
    forward.merging = it->second;
  }
  forward.rewrite_ttl = options.rewrite_ttl;
  forward.query_has_opt = false;
  forward.query_edns_version = 0;
  if (auto opt = FindOPT(query)) {
    forward.query_has_opt = true;
    forward.query_edns_version = EDNSVersion(*opt);
  }
  forward.deadline = std::chrono::steady_clock::now() + options_.timeout;
  forward.transport = std::move(transport);
  forward.SetWire(query);
  if (forwarder->Forward(forward)) return true;
  transport = std::move(forward.transport);
  // The forwarder refused, so nothing will finish this query. If the entry stayed, an Exchange for
  // the same question would wait for a signal that nobody sets.
  if (forward.merging) EndMerge(q, forward.merging);
  return false;
}

void Client::EndMerge(const Question& q, std::shared_ptr<Signal>& owned) {
  // Taking the pointer out leaves the caller's empty, so a second call for the same query does
  // nothing.
  std::shared_ptr<Signal> signal = std::move(owned);
  if (!signal) return;
  std::string key;
  AppendFoldedName(q, key);
  key.push_back(char(q.type >> 8));
  key.push_back(char(q.type));
  key.push_back(char(q.qclass >> 8));
  key.push_back(char(q.qclass));
  {
    std::lock_guard lock(inflight_mu_);
    // Erases the entry only while it is still this query's own signal, never one that a later
    // asker registered for the same question. Erasing before Set means that someone asking after
    // the wake-up starts a new entry.
    if (auto it = inflight_.find(key); it != inflight_.end() && it->second == signal) inflight_.erase(it);
  }
  signal->Set();
}

void Client::AbandonForward(ForwardedQuery& forward) {
  if (!forward.merging) return;
  Question q;
  if (ReadQuestion(forward.Wire(), q)) EndMerge(q, forward.merging);
}

Error Client::FinishForward(ForwardedQuery& forward, network::Buffer& answer) {
  Header h;
  if (!ReadHeader(BufferBytes(answer), h)) return Error::New("dns: malformed response");
  const int rcode = h.Rcode();
  // Only success and NXDOMAIN are cached. Other codes, such as SERVFAIL, still go back to the
  // asker.
  bool cacheable = forward.cacheable && (rcode == kRcodeSuccess || rcode == kRcodeNameError);
  const uint32_t ttl = forward.rewrite_ttl ? *forward.rewrite_ttl : AnswerTTL(BufferBytes(answer));
  SetAllTTLs(BufferSpan(answer), ttl);
  Question q;
  ReadQuestion(forward.Wire(), q);
  if (cacheable) {
    std::string key;
    Key(q, *forward.transport, key);
    Bytes bytes = BufferBytes(answer);
    // Stored before the asker's ID and the OPT fix-up are applied, so the entry is not shaped by
    // this asker's EDNS, and before EndMerge, so that woken waiters find it.
    WriteCache(key, Message(bytes.begin(), bytes.end()), ttl);
  }
  SetID(BufferSpan(answer), forward.AskerID());
  if (auto answer_opt = FindOPT(BufferBytes(answer))) {
    // The asker must not get an OPT it did not send, nor a higher EDNS version than it speaks. Bit
    // 0x8000 passed on below is the DO flag.
    if (!forward.query_has_opt || forward.query_edns_version < EDNSVersion(*answer_opt)) {
      Bytes bytes = BufferBytes(answer);
      Message fixed(bytes.begin(), bytes.end());
      ReplaceOPT(fixed, forward.query_has_opt, answer_opt->rclass, (answer_opt->ttl & 0x8000) != 0);
      // The repaired message is copied back over the old one from the same start, so the room has
      // to be checked again before the copy.
      answer.Reset(answer.Start());
      if (answer.FreeSpace().size() < fixed.size()) return Error::New("dns: answer does not fit");
      std::memcpy(answer.FreeSpace().data(), fixed.data(), fixed.size());
      answer.Extend(fixed.size());
    }
  }
  LogAnswer(forward.ctx, "exchanged", BufferBytes(answer), ttl, true);
  if (forward.merging) EndMerge(q, forward.merging);
  return {};
}

void Client::WriteCache(std::string_view key, const Message& answer, uint32_t ttl) {
  AnswerCache* cache = CacheFor();
  // An answer with TTL 0 is not stored, even when expiry is disabled.
  if (!cache || ttl == 0) return;
  std::optional<TimePoint> expires;
  if (!options_.disable_expire) expires = Now() + std::chrono::seconds(ttl);
  cache->Put(key, answer, expires);
}

void Client::LogAnswer(const Context& ctx, const char* event, Bytes msg, uint32_t ttl, bool with_summary) {
  const auto& logger = options_.logger;
  if (!logger) return;
  Question q;
  if (!ReadQuestion(msg, q)) return;
  Header h;
  ReadHeader(msg, h);
  if (with_summary && logger->Wants(log::kLevelDebug))
    logger->DebugContext(ctx, event, " ", FqdnToDomain(q.Text()), " ", RcodeText(h.Rcode()), " ", ttl);
  if (logger->Wants(log::kLevelInfo))
    for (const auto& [type, text] : RecordTexts(msg)) logger->InfoContext(ctx, event, " ", type, " ", text);
}

// Runs a question through all steps in order. The query is taken by value because the coroutine
// keeps using it after suspending, and a client subnet may replace it. An answer refused by
// `check` comes back together with ErrResponseRejected.
network::Task<ExchangeResult> Client::Exchange(Context ctx, adapter::DNSTransportPtr transport, Message query,
                                               adapter::DNSQueryOptions options, ResponseCheck check) {
  Question q;
  if (!ReadQuestion(query, q)) co_return ExchangeResult{{}, Error::New("dns: bad query")};
  const uint16_t query_id = Get16(query.data());
  if ((q.type == kTypeA && options.strategy == DomainStrategy::kIPv6Only) ||
      (q.type == kTypeAAAA && options.strategy == DomainStrategy::kIPv4Only)) {
    if (options_.logger) options_.logger->DebugContext(ctx, "strategy rejected");
    co_return ExchangeResult{FixedResponseStatus(query, kRcodeSuccess), {}};
  }
  std::optional<option::Prefix> subnet = options.client_subnet ? options.client_subnet : options_.client_subnet;
  if (subnet) query = SetClientSubnet(query, *subnet);

  bool cacheable = CacheableShape(query) && !options.client_subnet && !options_.disable_cache && !options.disable_cache;
  std::string cache_key;
  std::string merge_key;
  std::shared_ptr<Signal> owned;
  // Removes this call's in-flight entry and wakes its waiters on every way out.
  struct Release {
    // Holds pointers, since the key and the signal are set later, if this call becomes the owner.
    // Until then `owned` is null and the destructor does nothing.
    Client* self;
    const std::string* key;
    const std::shared_ptr<Signal>* owned;
    ~Release() {
      if (!*owned) return;
      {
        std::lock_guard lock(self->inflight_mu_);
        self->inflight_.erase(*key);
      }
      (*owned)->Set();
    }
  } release{this, &merge_key, &owned};

  if (cacheable) {
    Key(q, *transport, cache_key);
    Message cached;
    uint32_t ttl = 0;
    if (ReadCache(cache_key, cached, ttl)) {
      LogAnswer(ctx, "cached", cached, ttl, true);
      SetID(cached, query_id);
      SetQuestionCase(cached, q);
      co_return ExchangeResult{std::move(cached), {}};
    }
    // Merging is keyed by the question alone, also with per-server caches.
    const std::string question_key = cache_key.substr(0, size_t(q.name_len) + 4);
    std::shared_ptr<Signal> waiting;
    {
      std::lock_guard lock(inflight_mu_);
      auto [it, inserted] = inflight_.try_emplace(question_key);
      if (inserted) {
        it->second = std::make_shared<Signal>();
        owned = it->second;
        merge_key = question_key;
      } else {
        waiting = it->second;
      }
    }
    if (waiting && !co_await waiting->Wait(ctx)) co_return ExchangeResult{{}, ctx.Err()};
    // Reads again for two reasons: a waiter expects the answer the owner stored, and an owner may
    // have registered just after an earlier one stored its answer and left. A waiter that misses
    // goes on to the server itself, without an entry of its own.
    if (ReadCache(cache_key, cached, ttl)) {
      LogAnswer(ctx, "cached", cached, ttl, true);
      SetID(cached, query_id);
      SetQuestionCase(cached, q);
      co_return ExchangeResult{std::move(cached), {}};
    }
  }

  if (auto tag = ctx.Value<ExchangeTransportTag>(); tag && tag->tag == transport->Tag())
    co_return ExchangeResult{{}, Error::New("DNS query loopback in transport[" + transport->Tag() + "]")};
  // Travels with the context into the transport, so an Exchange nested below it on the same server
  // hits the loopback test above.
  Context inner = ctx.WithValue(std::make_shared<ExchangeTransportTag>(ExchangeTransportTag{transport->Tag()}));

  // Rejections come from a check, so remembered ones are consulted only when this call has one.
  if (cacheable && check && rdrc_ && rdrc_->LoadRDRC(transport->Tag(), q.Text(), q.type))
    co_return ExchangeResult{{}, ErrResponseRejectedCached()};

  auto [limited, cancel] = inner.WithTimeout(options_.timeout);
  auto answer = co_await transport->Exchange(limited, query);
  cancel();
  Message response;
  if (!answer) {
    // An error that carries a response code is turned into a reply with that code and goes through
    // the same steps as a received one. Other errors end the exchange.
    auto rcode = AsRcode(answer.error());
    if (!rcode) co_return ExchangeResult{{}, answer.error()};
    response = FixedResponseStatus(query, *rcode);
  } else {
    response = std::move(answer).value();
  }
  Header h;
  if (!ReadHeader(response, h) || !Validate(response))
    co_return ExchangeResult{{}, Error::New("dns: malformed response")};
  const int rcode = h.Rcode();
  if (rcode != kRcodeSuccess && rcode != kRcodeNameError) cacheable = false;
  if (check) {
    // A code other than success or NXDOMAIN is rejected without asking `check`. Such a rejection
    // is not saved, since `cacheable` was cleared above.
    bool rejected = rcode != kRcodeSuccess && rcode != kRcodeNameError;
    if (!rejected) rejected = !check(MessageToAddresses(response));
    if (rejected) {
      if (cacheable && rdrc_) rdrc_->SaveRDRCAsync(transport->Tag(), q.Text(), q.type, options_.logger);
      LogAnswer(ctx, "rejected", response, 0, false);
      co_return ExchangeResult{std::move(response), ErrResponseRejected()};
    }
  }
  if (q.type == kTypeHTTPS && options.strategy == DomainStrategy::kIPv4Only) FilterHTTPSHints(response, true);
  if (q.type == kTypeHTTPS && options.strategy == DomainStrategy::kIPv6Only) FilterHTTPSHints(response, false);
  uint32_t ttl = options.rewrite_ttl ? *options.rewrite_ttl : AnswerTTL(response);
  SetAllTTLs(response, ttl);
  // The in-flight entry is released on return, after this store, so waiters that wake can read the
  // answer.
  if (cacheable) WriteCache(cache_key, response, ttl);
  SetID(response, query_id);
  if (auto answer_opt = FindOPT(response)) {
    auto query_opt = FindOPT(query);
    if (!query_opt || EDNSVersion(*query_opt) < EDNSVersion(*answer_opt))
      ReplaceOPT(response, query_opt.has_value(), answer_opt->rclass, (answer_opt->ttl & 0x8000) != 0);
  }
  LogAnswer(ctx, "exchanged", response, ttl, true);
  co_return ExchangeResult{std::move(response), {}};
}

network::Task<Result<Addresses>> Client::LookupOne(Context ctx, adapter::DNSTransportPtr transport, std::string name,
                                                   uint16_t type, adapter::DNSQueryOptions options,
                                                   ResponseCheck check) {
  Message query = NewQuery(name, type);
  if (!options_.disable_cache && !options.disable_cache) {
    Question q;
    ReadQuestion(query, q);
    std::string key;
    Key(q, *transport, key);
    Message cached;
    uint32_t ttl = 0;
    if (ReadCache(key, cached, ttl)) {
      Header h;
      ReadHeader(cached, h);
      // NXDOMAIN answers are cached too, so a hit can be a failure. It gives the same error as a
      // fresh exchange would.
      if (h.Rcode() != kRcodeSuccess) co_return RcodeError(h.Rcode());
      co_return MessageToAddresses(cached);
    }
  }
  auto result =
      co_await Exchange(std::move(ctx), std::move(transport), std::move(query), std::move(options), std::move(check));
  if (result.err) co_return result.err;
  Header h;
  ReadHeader(result.msg, h);
  if (h.Rcode() != kRcodeSuccess) co_return RcodeError(h.Rcode());
  co_return MessageToAddresses(result.msg);
}

network::Task<Result<Addresses>> Client::Lookup(Context ctx, adapter::DNSTransportPtr transport, std::string domain,
                                                adapter::DNSQueryOptions options, ResponseCheck check) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::string name = FqdnToDomain(domain);
  // Gives the name its trailing dot; an empty name becomes ".", the root.
  if (name.empty() || name.back() != '.') name += '.';
  if (options.lookup_strategy != DomainStrategy::kAsIs) options.strategy = options.lookup_strategy;
  const DomainStrategy strategy = options.strategy;
  if (strategy == DomainStrategy::kIPv4Only) co_return co_await LookupOne(ctx, transport, name, kTypeA, options, check);
  if (strategy == DomainStrategy::kIPv6Only)
    co_return co_await LookupOne(ctx, transport, name, kTypeAAAA, options, check);
  // Both families are asked at the same time and both results awaited. LookupOne returns failures
  // as values, so an error in one family does not cancel the other.
  auto [r4, r6] = co_await (LookupOne(ctx, transport, name, kTypeA, options, check) &&
                            LookupOne(ctx, transport, name, kTypeAAAA, options, check));
  if (Error err = ctx.Err()) co_return err;
  Addresses v4 = r4 ? std::move(r4).value() : Addresses{};
  Addresses v6 = r6 ? std::move(r6).value() : Addresses{};
  // One family with addresses is enough, and the other's error is then dropped. If both succeeded
  // without addresses, no errors are collected and the result is an empty list.
  if (v4.empty() && v6.empty()) {
    std::vector<Error> errors;
    if (!r4) errors.push_back(Wrap("exchange4", r4.error()));
    if (!r6 && !(errors.size() == 1 && errors[0].Text() == Wrap("exchange6", r6.error()).Text()))
      errors.push_back(Wrap("exchange6", r6.error()));
    if (Error err = Join(std::move(errors))) co_return err;
    co_return Addresses{};
  }
  Addresses out;
  // The preference changes just the order: under kPreferIPv6, two IPv4 and one IPv6 address come
  // out as IPv6, IPv4, IPv4. The other strategies that get here put IPv4 first.
  Addresses& first = strategy == DomainStrategy::kPreferIPv6 ? v6 : v4;
  Addresses& second = strategy == DomainStrategy::kPreferIPv6 ? v4 : v6;
  out.reserve(v4.size() + v6.size());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  co_return out;
}

}  // namespace quorlane::dns
