#include "core/adapter/dns.h"

namespace quorlane::adapter {

network::Task<Result<std::vector<boost::asio::ip::address>>> DNSRouter::Lookup(Context, std::string, DNSQueryOptions) {
  co_return Error::New("name lookup is not available in this build");
}

}  // namespace quorlane::adapter
