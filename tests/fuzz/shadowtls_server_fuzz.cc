// Feeds arbitrary bytes to the ShadowTLS server as both the client and
// the handshake server, in reads cut where the input says: the record
// reader, the handshake-end tracking of version 1, the ClientHello name
// of version 2 and its marks, and, when a client gets through, the
// application-data records of its stream. Every run must end once the
// input is used up.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/common/network/task_group.h"
#include "core/protocol/shadowtls/wire/service.h"
#include "tests/fuzz/feed_conn.h"

namespace {

using namespace quorlane;

// Every dial reaches a handshake server that says the given bytes.
class FeedDialer final : public network::Dialer {
 public:
  FeedDialer(network::Executor executor, std::span<const std::byte> input) : executor_(executor), input_(input) {}
  network::Task<Result<network::ConnPtr>> DialContext(Context, std::string, network::Socksaddr) override {
    co_return network::ConnPtr(std::make_shared<fuzzing::FeedConn>(executor_, input_, 251));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return network::ErrInvalidArgument();
  }

 private:
  network::Executor executor_;
  std::span<const std::byte> input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  auto bytes = std::as_bytes(std::span(data, size));
  int version = (static_cast<uint8_t>(bytes[0]) & 1) + 1;
  size_t split = std::min<size_t>(static_cast<uint8_t>(bytes[1]) << 4, bytes.size() - 2);
  auto client = bytes.subspan(2, split);
  auto server = bytes.subspan(2 + split);
  boost::asio::io_context io;
  shadowtls::ServiceConfig config;
  config.version = version;
  config.password = "fuzz";
  auto dialer = std::make_shared<FeedDialer>(io.get_executor(), server);
  config.handshake = {network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), 443), dialer};
  config.by_server_name["foo.test"] = config.handshake;
  auto service = shadowtls::Service::New(std::move(config));
  if (!service) return 0;
  auto conn = std::make_shared<fuzzing::FeedConn>(io.get_executor(), client, 251);
  auto handler = [](Context, network::ConnPtr stream, std::string) -> network::Task<void> {
    std::byte buf[1024];
    for (;;) {
      auto n = co_await stream->Read(buf);
      if (!n) break;
    }
    (void)stream->Close();
  };
  auto run = [](shadowtls::Service& service, network::ConnPtr conn,
                shadowtls::Service::Handler handler) -> network::Task<void> {
    (void)co_await service.Serve(Context::Background(), std::move(conn), std::move(handler));
  };
  network::SpawnConnectionTask(io.get_executor(), run(**service, conn, handler));
  io.run();
  return 0;
}
