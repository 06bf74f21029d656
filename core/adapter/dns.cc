/*
 * Default bodies for transports without their own Exchange and routers without their own Lookup:
 * both ignore their arguments and return an error.
 */
#include "core/adapter/dns.h"

namespace quorlane::adapter {

network::Task<Result<DNSMessage>> DNSTransport::Exchange(Context, DNSMessage) {
  co_return Error::New("DNS server " + Type() + "[" + Tag() + "] answers no queries");
}

network::Task<Result<std::vector<boost::asio::ip::address>>> DNSRouter::Lookup(Context, std::string, DNSQueryOptions) {
  co_return Error::New("DNS lookup is not available");
}

}  // namespace quorlane::adapter
