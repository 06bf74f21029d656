// DNS servers, the manager that owns them and the DNS router.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/lifecycle.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/option/any_options.h"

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

class DNSTransportManager : public Lifecycle {
 public:
  virtual Error Create(const Context& ctx, LoggerPtr logger, const std::string& tag, const std::string& type,
                       std::shared_ptr<option::AnyOptions> options) = 0;
  // The server of the default tag, else the fallback; null when none.
  virtual DNSTransportPtr Default() const = 0;
  virtual DNSTransportPtr Transport(const std::string& tag) const = 0;
  virtual std::vector<DNSTransportPtr> Transports() const = 0;
  virtual Error Remove(const std::string& tag) = 0;
};

// A DNS message in wire form.
using DNSMessage = std::vector<uint8_t>;

struct DNSQueryOptions {
  std::string transport;  // a server tag, empty for the rules' choice
};

class DNSRouter : public Lifecycle {
 public:
  // Answers a query through the DNS rules and servers.
  virtual network::Task<Result<DNSMessage>> Exchange(Context ctx, DNSMessage query, DNSQueryOptions options) = 0;
  // Empties the answer cache.
  virtual void ClearCache() = 0;
};

}  // namespace quorlane::adapter
