// The gRPC-lite stream reader over a body cut in pieces. The first byte
// chooses the piece size, the second the caller's buffer. No read may
// report more than the buffer holds or deliver more bytes than were sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/transport/v2ray/grpc/gun.h"
#include "tests/core/dns/script_conn.h"

namespace {

using namespace quorlane;

network::Task<void> ReadAll(network::ConnPtr conn, size_t buffer, size_t sent) {
  std::vector<std::byte> out(buffer);
  size_t delivered = 0;
  for (int i = 0; i < 4096; ++i) {
    auto got = co_await conn->Read(out);
    if (!got) break;
    if (*got > out.size()) __builtin_trap();
    delivered += *got;
    if (delivered > sent) __builtin_trap();
  }
  (void)conn->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = size_t(data[0]) + 1;
  const size_t buffer = size_t(data[1]) * 32 + 1;
  std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  boost::asio::io_context io;
  auto script = std::make_shared<dnstest::ScriptConn>(io.get_executor(), input, piece);
  auto conn = std::make_shared<v2ray::grpc::GunConn>(script);
  boost::asio::co_spawn(io, ReadAll(conn, buffer, input.size()), boost::asio::detached);
  io.run();
  return 0;
}
