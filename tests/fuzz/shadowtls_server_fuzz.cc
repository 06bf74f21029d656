// Feeds arbitrary bytes to the ShadowTLS server as both the client and
// the handshake server, in reads cut where the input says: the record
// reader, the handshake-end tracking of version 1, the ClientHello name
// of version 2 and its marks, and, when a client gets through, the
// application-data records of its stream. For version 3 the harness signs
// what the input leaves unsigned (the ClientHello's session ID and, unless
// the input says otherwise, the tags of the client's data frames), so the
// masked relay, the switch and the tagged stream are reached too. Every
// run must end once the input is used up.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/common/network/task_group.h"
#include "core/protocol/shadowtls/wire/service.h"
#include "core/protocol/shadowtls/wire/v3_auth.h"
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

constexpr char kFuzzPassword[] = "fuzz";

// The positions in `input` of the bytes FeedConn delivers, in order.
std::vector<size_t> FedPositions(std::span<const std::byte> input) {
  std::vector<size_t> at;
  size_t i = 0;
  while (i < input.size()) {
    size_t piece = 1 + static_cast<uint8_t>(input[i]) % 251;
    ++i;
    for (size_t n = 0; n < piece && i < input.size(); ++n) at.push_back(i++);
  }
  return at;
}

std::vector<std::byte> Fed(std::span<const std::byte> input, const std::vector<size_t>& at) {
  std::vector<std::byte> out;
  for (size_t i : at) out.push_back(input[i]);
  return out;
}

// The length of the record at `at` of `stream`, header included; 0 when cut.
size_t RecordAt(const std::vector<std::byte>& stream, size_t at) {
  if (at + 5 > stream.size()) return 0;
  size_t length = static_cast<size_t>(stream[at + 3]) << 8 | static_cast<size_t>(stream[at + 4]);
  return at + 5 + length <= stream.size() ? 5 + length : 0;
}

// Signs the client's ClientHello and, with `tag_frames`, its data frames
// under the server random of the handshake server's first record.
void SignV3(std::vector<std::byte>& client, const std::vector<std::byte>& server, bool tag_frames) {
  size_t first = RecordAt(client, 0);
  if (first == 0) return;
  auto hello = std::span(client).subspan(5, first - 5);
  if (hello.size() > 39 + 32 && static_cast<uint8_t>(hello[38]) == 32) {
    auto id = hello.subspan(39, 32);
    std::fill(id.begin(), id.end(), std::byte{0});
    shadowtls::SignSessionId(kFuzzPassword, hello, id);
  }
  size_t server_first = RecordAt(server, 0);
  if (!tag_frames || server_first == 0) return;
  auto facts = shadowtls::ReadServerHello(std::span(server).first(server_first));
  if (!facts) return;
  shadowtls::StreamHmac hmac = shadowtls::V3Hmac(kFuzzPassword, facts->random, "C");
  for (size_t at = first, n; (n = RecordAt(client, at)) != 0; at += n) {
    if (client[at] != std::byte{23} || n < 5 + shadowtls::kV3TagSize) continue;
    auto data = std::span(client).subspan(at + 5 + shadowtls::kV3TagSize, n - 5 - shadowtls::kV3TagSize);
    hmac.Update(data);
    shadowtls::V3Tag tag = hmac.Tag();
    hmac.Update(tag);
    std::memcpy(client.data() + at + 5, tag.data(), tag.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  auto bytes = std::as_bytes(std::span(data, size));
  const uint8_t mode = static_cast<uint8_t>(bytes[0]);
  int version = mode % 3 + 1;
  size_t split = std::min<size_t>(static_cast<uint8_t>(bytes[1]) << 4, bytes.size() - 2);
  std::vector<std::byte> client_input(bytes.begin() + 2, bytes.begin() + 2 + split);
  auto server = bytes.subspan(2 + split);
  if (version == 3) {
    auto at = FedPositions(client_input);
    auto stream = Fed(client_input, at);
    auto server_at = FedPositions(server);
    SignV3(stream, Fed(server, server_at), (mode & 0x40) == 0);
    for (size_t i = 0; i < at.size(); ++i) client_input[at[i]] = stream[i];
  }
  std::span<const std::byte> client = client_input;
  boost::asio::io_context io;
  shadowtls::ServiceConfig config;
  config.version = version;
  config.password = kFuzzPassword;
  config.users = {{"fuzzer", kFuzzPassword}};
  config.strict_mode = (mode & 0x08) != 0;
  config.wildcard_sni = static_cast<option::WildcardSNI>((mode >> 4) % 3);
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
