// Feeds arbitrary bytes, cut in pieces, to the Mux.Cool readers: the
// server session (as VMess and VLESS serve a request of the Mux command)
// with every sub-connection read to its end, or the client ends' readers
// (the XUDP flow and the single stream). The first byte picks the side,
// the piece size and the read buffer. The run must end once the input
// does, and no reader may get more bytes than were sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/transport/muxcool/client.h"
#include "core/transport/muxcool/server.h"
#include "tests/core/dns/script_conn.h"

namespace {

using namespace quorlane;

network::Task<void> ServeSession(network::ConnPtr conn, size_t buffer, size_t sent) {
  network::TaskGroup tasks;
  auto handler = [buffer, sent](muxcool::SubRequest request) -> network::Task<void> {
    if (request.packets) {
      network::Buffer packet = network::Buffer::Get(network::kLargeBufferSize);
      for (int i = 0; i < 256; ++i) {
        packet.Reset();
        auto from = co_await request.packets->ReadPacket(packet);
        if (!from) break;
        if (packet.Len() > sent) __builtin_trap();
      }
      (void)request.packets->Close();
      co_return;
    }
    std::vector<std::byte> out(buffer);
    size_t delivered = 0;
    for (int i = 0; i < 4096; ++i) {
      auto got = co_await request.stream->Read(out);
      if (!got) break;
      delivered += *got;
      if (*got > out.size() || delivered > sent) __builtin_trap();
    }
    (void)request.stream->Close();
  };
  (void)co_await muxcool::Serve(std::move(conn), tasks, handler);
}

network::Task<void> ReadAsClient(network::ConnPtr conn, bool packets, size_t buffer, size_t sent) {
  auto target = network::Socksaddr::FromFqdn(muxcool::kMarkerName, muxcool::kMarkerPort);
  size_t delivered = 0;
  if (packets) {
    muxcool::XudpClient client(std::move(conn), target, std::nullopt);
    network::Buffer packet = network::Buffer::Get(buffer);
    for (int i = 0; i < 4096; ++i) {
      packet.Reset();
      auto from = co_await client.ReadPacket(packet);
      if (!from) break;
      delivered += packet.Len();
      if (delivered > sent) __builtin_trap();
    }
    co_return;
  }
  auto client = std::make_shared<muxcool::StreamClient>(std::move(conn), target);
  std::vector<std::byte> out(buffer);
  for (int i = 0; i < 4096; ++i) {
    auto got = co_await client->Read(out);
    if (!got) break;
    delivered += *got;
    if (*got > out.size() || delivered > sent) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned side = data[0] >> 6;  // 0, 1: server; 2: XUDP; 3: stream
  const size_t piece = size_t(data[0] & 0x1F) * 97 + 1;
  const size_t buffer = (data[0] & 0x20) ? 65536 + 512 : 700;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  boost::asio::io_context io;
  auto script = std::make_shared<dnstest::ScriptConn>(io.get_executor(), input, piece);
  if (side < 2) {
    boost::asio::co_spawn(io, ServeSession(script, buffer, input.size()), boost::asio::detached);
  } else {
    boost::asio::co_spawn(io, ReadAsClient(script, side == 2, buffer, input.size()), boost::asio::detached);
  }
  io.run();
  return 0;
}
