// How DNS servers reach their upstream: the server address rule and the
// local and remote dialer builders.
#pragma once

#include <string>

#include "core/common/context.h"
#include "core/common/network/dialer.h"
#include "core/common/network/socksaddr.h"
#include "core/option/dns_servers.h"

namespace quorlane::dns {

// "server" and "server_port" as an address: one pair of brackets around an
// IP is removed; anything else is a domain. Port 0 takes `default_port`.
// Fails with "invalid server address: host:port" for an empty server.
Result<network::Socksaddr> ServerAddress(const option::DNSServerAddressOptions& options, uint16_t default_port);

Result<network::DialerPtr> NewLocalDialer(const Context& ctx, const option::RawLocalDNSServerOptions& options);
Result<network::DialerPtr> NewRemoteDialer(const Context& ctx, const option::RemoteDNSServerOptions& options);

}  // namespace quorlane::dns
