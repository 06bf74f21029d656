// DNS servers, the manager that owns them and the DNS router.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/adapter/lifecycle.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/option/any_options.h"
#include "core/option/domain_strategy.h"
#include "core/option/netip.h"

namespace quorlane::dns {
class QueryForwarder;
struct ForwardedQuery;
}  // namespace quorlane::dns

namespace quorlane::adapter {

struct InboundContext;

// A DNS message in wire form.
using DNSMessage = std::vector<uint8_t>;

class DNSTransport : public Lifecycle {
 public:
  virtual std::string Type() const = 0;
  virtual std::string Tag() const = 0;
  // Tags of the outbounds it dials through.
  virtual std::vector<std::string> Dependencies() const { return {}; }
  // Drops what it learnt about the network (after a change).
  virtual void Reset() {}
  // Sends one query and returns the response; the caller's context carries
  // the deadline. The response's ID need not be the query's.
  virtual network::Task<Result<DNSMessage>> Exchange(Context ctx, DNSMessage query);
  // Settings a server upgraded from a legacy entry carries for its queries.
  virtual option::DomainStrategy LegacyStrategy() const { return option::DomainStrategy::kAsIs; }
  virtual std::optional<option::Prefix> LegacyClientSubnet() const { return std::nullopt; }
  // The server's way of sending a query on from the caller's thread, when
  // it has one (see core/dns/forward.h).
  virtual dns::QueryForwarder* Forwarder() { return nullptr; }
};
using DNSTransportPtr = std::shared_ptr<DNSTransport>;

// The fake-IP server's address book: made-up addresses standing for names.
class FakeIPStore {
 public:
  virtual ~FakeIPStore() = default;
  virtual bool Contains(const boost::asio::ip::address& address) const = 0;
  // The name an address was handed out for.
  virtual std::optional<std::string> Lookup(const boost::asio::ip::address& address) = 0;
  virtual Error Reset() = 0;
};

class FakeIPTransport : public DNSTransport {
 public:
  virtual std::shared_ptr<FakeIPStore> Store() = 0;
};

class DNSTransportManager : public Lifecycle {
 public:
  virtual Error Create(const Context& ctx, LoggerPtr logger, const std::string& tag, const std::string& type,
                       std::shared_ptr<option::AnyOptions> options) = 0;
  // The server of the default tag, else the fallback; null when none.
  virtual DNSTransportPtr Default() const = 0;
  // The same server, read without a lock or a reference, for callers on
  // a hot path: it stays valid while the manager lives (a server replaced
  // or removed is kept until then). Null when the manager keeps no such
  // pointer, and callers then ask Default().
  virtual const DNSTransport* DefaultUnowned() const { return nullptr; }
  virtual DNSTransportPtr Transport(const std::string& tag) const = 0;
  virtual std::vector<DNSTransportPtr> Transports() const = 0;
  virtual Error Remove(const std::string& tag) = 0;
  // The one server of type "fakeip", or null.
  virtual std::shared_ptr<FakeIPTransport> FakeIP() const { return nullptr; }
};

// Per-query settings a caller hands to the DNS router.
struct DNSQueryOptions {
  DNSTransportPtr transport;  // null: the DNS rules choose
  option::DomainStrategy strategy = option::DomainStrategy::kAsIs;
  option::DomainStrategy lookup_strategy = option::DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<option::Prefix> client_subnet;
};

class DNSRouter : public Lifecycle {
 public:
  // Answers a query through the DNS rules and servers.
  virtual network::Task<Result<DNSMessage>> Exchange(Context ctx, DNSMessage query, DNSQueryOptions options) = 0;
  // Answers `query` (asked by the connection `metadata` describes) at once
  // when Exchange with default options would answer it from the cache:
  // writes the answer into `out` and returns its length. 0 when Exchange
  // has to run. `scratch` is the caller's record, reused between calls so
  // that the answer costs no allocation.
  size_t AnswerFromCache(const Context& ctx, const InboundContext& metadata, InboundContext& scratch,
                         std::span<const uint8_t> query, std::span<uint8_t> out) {
    return AnswerAtOnce(ctx, metadata, scratch, query, out, nullptr).written;
  }
  // AnswerFromCache that, given `forward`, also sends a query the cache
  // cannot answer straight to its server when Exchange would send it there
  // unchanged (see core/dns/forward.h): `forward` carries the asker's part
  // of the record and is moved from once `forwarded` is true.
  struct AtOnce {
    size_t written = 0;
    bool forwarded = false;
  };
  virtual AtOnce AnswerAtOnce(const Context& ctx, const InboundContext& metadata, InboundContext& scratch,
                              std::span<const uint8_t> query, std::span<uint8_t> out, dns::ForwardedQuery* forward) {
    (void)ctx, (void)metadata, (void)scratch, (void)query, (void)out, (void)forward;
    return {};
  }
  // Resolves a domain to addresses; an empty answer is an error.
  virtual network::Task<Result<std::vector<boost::asio::ip::address>>> Lookup(Context ctx, std::string domain,
                                                                              DNSQueryOptions options);
  // The name a live answer gave for an address, when reverse mapping is on.
  virtual std::optional<std::string> LookupReverseMapping(const boost::asio::ip::address&) { return std::nullopt; }
  // Empties the answer cache.
  virtual void ClearCache() = 0;
  // Empties the cache and resets every server after a network change.
  virtual void ResetNetwork() { ClearCache(); }
};

}  // namespace quorlane::adapter
