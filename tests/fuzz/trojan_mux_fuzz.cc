// Feeds arbitrary bytes, cut in pieces, to the server of trojan-go's
// multiplexed connection: the smux version 1 session's frame reader and
// each accepted stream's header, as the Trojan inbound serves them. The
// first byte sizes the pieces and the streams' read buffer. Every stream
// is read to its end, so the reader's hold-back on unread data is
// released again; the whole run must end once the input does, and no
// stream may deliver more bytes than were sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/common/log/logger.h"
#include "core/protocol/trojan/wire/mux_server.h"
#include "tests/core/dns/script_conn.h"

namespace {

using namespace quorlane;

class QuietLogger final : public log::ContextLogger {
 public:
  bool Wants(log::Level) const override { return false; }
  void Log(const Context&, log::Level, std::string_view) override {}
};

network::Task<void> Serve(network::ConnPtr conn, size_t buffer, size_t sent) {
  network::TaskGroup tasks;
  auto handler = [buffer, sent](trojan::MuxRequest request) -> network::Task<void> {
    if (request.packets) {
      network::Buffer packet = network::Buffer::Get(65536);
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
  (void)co_await trojan::HandleMuxConnection(Context::Background(), std::move(conn), tasks, handler,
                                             std::make_shared<QuietLogger>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = size_t(data[0] & 0x3F) * 97 + 1;
  const size_t buffer = size_t(data[0] >> 6) * 4096 + 512;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  boost::asio::io_context io;
  auto script = std::make_shared<dnstest::ScriptConn>(io.get_executor(), input, piece);
  boost::asio::co_spawn(io, Serve(script, buffer, input.size()), boost::asio::detached);
  io.run();
  return 0;
}
