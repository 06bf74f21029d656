// The WebSocket transport's frame reader (either side, the stream cut in
// pieces) and the HTTP/1.1 heads of the upgrade transports (requests with
// the WebSocket and HTTPUpgrade server checks, responses with the clients'
// checks). The first byte chooses the reader and the piece size, the
// second the caller's buffer. No read may report more than the buffer
// holds or deliver more bytes than were sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/transport/v2ray/http1/head.h"
#include "core/transport/v2ray/httpupgrade/httpupgrade.h"
#include "core/transport/v2ray/websocket/conn.h"
#include "core/transport/v2ray/websocket/handshake.h"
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
  const int mode = data[0] & 3;
  const size_t piece = size_t(data[0] >> 2) + 1;
  const size_t buffer = size_t(data[1]) * 64 + 1;
  std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (mode == 2) {
    auto req = v2ray::http1::ParseRequestHead(input);
    if (req) {
      (void)v2ray::websocket::CheckRequest(*req);
      (void)v2ray::http1::SourceAddress(*req, {});
      (void)v2ray::websocket::DecodeEarlyData(req->target);
    }
    return 0;
  }
  if (mode == 3) {
    auto res = v2ray::http1::ParseResponseHead(input);
    if (res) {
      (void)v2ray::httpupgrade::CheckUpgradeReply(*res);
      (void)v2ray::websocket::CheckReply(*res, "dGhlIHNhbXBsZSBub25jZQ==", "");
    }
    return 0;
  }
  boost::asio::io_context io;
  auto script = std::make_shared<dnstest::ScriptConn>(io.get_executor(), input, piece);
  auto conn = std::make_shared<v2ray::websocket::WebsocketConn>(script, mode == 1);
  boost::asio::co_spawn(io, ReadAll(conn, buffer, input.size()), boost::asio::detached);
  io.run();
  return 0;
}
