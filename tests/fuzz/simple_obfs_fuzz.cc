// simple-obfs's readers of what the server sends: the HTTP mode's first
// response (head, then the stored start of the stream) and the TLS mode's
// records. The first input byte chooses the mode and the size of the
// pieces the stream arrives in, the second the size of the caller's
// buffer. No read may report more than the buffer holds, and no mode may
// deliver more bytes than the server sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/protocol/shadowsocks/plugin/obfs.h"
#include "tests/core/dns/script_conn.h"

namespace {

using namespace quorlane;

network::Task<void> ReadAll(network::ConnPtr conn, size_t buffer, size_t sent) {
  std::vector<std::byte> out(buffer);
  size_t delivered = 0;
  for (int i = 0; i < 4096; ++i) {
    auto got = co_await conn->Read(out);
    if (!got) co_return;
    if (*got > out.size()) __builtin_trap();
    delivered += *got;
    if (delivered > sent) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool tls = data[0] & 1;
  const size_t piece = size_t(data[0] >> 1) + 1;
  const size_t buffer = size_t(data[1]) * 64 + 1;
  boost::asio::io_context io;
  std::string sent(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto script = std::make_shared<dnstest::ScriptConn>(io.get_executor(), sent, piece);
  network::ConnPtr conn;
  if (tls)
    conn = std::make_shared<simple_obfs::TLSObfs>(script, "fuzz.test");
  else
    conn = std::make_shared<simple_obfs::HTTPObfs>(script, "fuzz.test", "80");
  boost::asio::co_spawn(io, ReadAll(conn, buffer, sent.size()), boost::asio::detached);
  io.run();
  return 0;
}
