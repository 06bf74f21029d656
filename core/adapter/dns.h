// DNS servers, the manager that owns them and the DNS router.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/lifecycle.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/option/any_options.h"
#include "core/option/domain_strategy.h"
#include "core/option/netip.h"

namespace quorlane::adapter {

class DNSTransport : public Lifecycle {
 public:
  virtual std::string Type() const = 0;
  virtual std::string Tag() const = 0;
  // Tags of the outbounds it dials through.
  virtual std::vector<std::string> Dependencies() const { return {}; }
  // Drops what it learnt about the network (after a change).
  virtual void Reset() {}
};
using DNSTransportPtr = std::shared_ptr<DNSTransport>;

// The fake-IP server's address store.
class FakeIPStore {
 public:
  virtual ~FakeIPStore() = default;
  // True when `addr` lies in one of the fake ranges.
  virtual bool Contains(const boost::asio::ip::address& addr) const = 0;
  // The name behind a fake address; nothing when the store has no record
  // (an empty name is a record without a domain).
  virtual std::optional<std::string> Lookup(const boost::asio::ip::address& addr) const = 0;
};

class DNSTransportManager : public Lifecycle {
 public:
  virtual Error Create(const Context& ctx, LoggerPtr logger, const std::string& tag, const std::string& type,
                       std::shared_ptr<option::AnyOptions> options) = 0;
  // The server of the default tag, else the fallback; null when none.
  virtual DNSTransportPtr Default() const = 0;
  virtual DNSTransportPtr Transport(const std::string& tag) const = 0;
  virtual std::vector<DNSTransportPtr> Transports() const = 0;
  virtual Error Remove(const std::string& tag) = 0;
  // The store of the fake-IP server; null when there is none.
  virtual std::shared_ptr<FakeIPStore> FakeIP() const { return nullptr; }
};

// A DNS message in wire form.
using DNSMessage = std::vector<uint8_t>;

// Per-query settings of a lookup or exchange.
struct DNSQueryOptions {
  std::string transport;             // a server tag, empty for the rules' choice
  DNSTransportPtr transport_server;  // a server picked by the caller; wins over `transport`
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
  // The addresses of `domain`; the record that `ctx` carries lets the DNS
  // rules match. An empty answer is the error "empty result".
  virtual network::Task<Result<std::vector<boost::asio::ip::address>>> Lookup(Context ctx, std::string domain,
                                                                              DNSQueryOptions options);
  // The name that earlier answers gave for `addr`; nothing without one.
  virtual std::optional<std::string> LookupReverseMapping(const boost::asio::ip::address&) const { return {}; }
  // Empties the answer cache.
  virtual void ClearCache() = 0;
};

}  // namespace quorlane::adapter
