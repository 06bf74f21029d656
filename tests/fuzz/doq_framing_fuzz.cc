// DNS over QUIC's framing on a stream: length-prefixed messages read one
// after another, the stream arriving in pieces (the first input byte
// chooses their size). No message is larger than its two-byte length.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/dns/transport/stream.h"
#include "tests/core/dns/script_conn.h"

namespace {

using namespace quorlane;

network::Task<void> ReadAll(network::ConnPtr conn) {
  for (int i = 0; i < 64; ++i) {
    auto msg = co_await dns::ReadMessage(*conn);
    if (!msg) co_return;
    if (msg->size() > 0xffff) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = size_t(data[0] % 64) + 1;
  boost::asio::io_context io;
  auto conn = std::make_shared<dnstest::ScriptConn>(
      io.get_executor(), std::string(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  boost::asio::co_spawn(io, ReadAll(conn), boost::asio::detached);
  io.run();
  return 0;
}
