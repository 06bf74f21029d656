// IPv4 addresses of a name through the DNS router, for SOCKS4 servers,
// which take no names and no IPv6 addresses.
#pragma once

#include <string>
#include <vector>

#include "core/adapter/dns.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"

namespace quorlane::socks {

network::Task<Result<std::vector<boost::asio::ip::address>>> LookupIPv4(Context ctx, adapter::DNSRouter& router,
                                                                        const std::string& name);

// The query message for `name` type A, and the A records of a response.
Result<adapter::DNSMessage> BuildQueryA(const std::string& name, uint16_t id);
Result<std::vector<boost::asio::ip::address>> ParseAnswersA(const adapter::DNSMessage& response, uint16_t id);

}  // namespace quorlane::socks
