// The HTTPS DNS server's HTTP/1.1 response reader: heads, bodies framed by
// length, by chunks or by the end of the stream, one response after
// another on one connection. The first input byte chooses the size of the
// pieces the stream arrives in.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/dns/transport/http1_response.h"
#include "tests/core/dns/script_conn.h"

namespace {

using namespace quorlane;

network::Task<void> ReadAll(std::shared_ptr<network::BufferedConn> conn) {
  for (int i = 0; i < 64; ++i) {
    auto reply = co_await dns::ReadHTTP1Response(*conn);
    if (!reply) co_return;
    if (reply->response.body.size() > dns::kMaxHTTPBody) __builtin_trap();
    if (!reply->reusable) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = size_t(data[0] % 64) + 1;
  boost::asio::io_context io;
  auto conn = std::make_shared<dnstest::ScriptConn>(
      io.get_executor(), std::string(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  boost::asio::co_spawn(io, ReadAll(std::make_shared<network::BufferedConn>(conn)), boost::asio::detached);
  io.run();
  return 0;
}
