// The QUIC layer's datagram input. The input is a list of datagrams (a
// two-byte length before each); the first byte chooses the side: a server
// endpoint reads them as arriving from one client, or a dialling client
// reads them as the server's answers to its Initial. Both must end
// cleanly when the datagrams run out.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <fstream>

#include "core/transport/quic/endpoint.h"
#include "core/transport/tls/certificate_gen.h"

namespace {

using namespace quorlane;
namespace asio = boost::asio;

// Yields the fuzzer's datagrams, then reports the socket closed; what the
// layer writes is dropped.
class ScriptedPackets final : public network::PacketConn {
 public:
  ScriptedPackets(network::Executor ex, std::deque<std::string> datagrams)
      : ex_(std::move(ex)), datagrams_(std::move(datagrams)) {}
  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override {
    if (datagrams_.empty()) co_return ErrClosed();
    std::string d = std::move(datagrams_.front());
    datagrams_.pop_front();
    auto space = buffer.FreeSpace();
    size_t n = std::min(space.size(), d.size());
    std::memcpy(space.data(), d.data(), n);
    buffer.Extend(n);
    co_return Peer();
  }
  network::Task<Error> WritePacket(network::Buffer&, const network::Socksaddr&) override { co_return Error{}; }
  Error Close() override { return {}; }
  network::Socksaddr LocalAddr() const override { return {boost::asio::ip::make_address("127.0.0.1"), 443}; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return ex_; }
  static network::Socksaddr Peer() { return {boost::asio::ip::make_address("127.0.0.2"), 5555}; }

 private:
  network::Executor ex_;
  std::deque<std::string> datagrams_;
};

// A self-signed server certificate, made once per process.
const quic::ServerCredentialsPtr& Credentials() {
  static quic::ServerCredentialsPtr creds = [] {
    tls::IssueRequest r;
    r.common_name = "fuzz.test";
    r.dns_names = {"fuzz.test"};
    r.not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
    r.not_after = std::chrono::system_clock::now() + std::chrono::hours(24);
    auto pem = tls::IssueCertificate(r);
    char dir[] = "/tmp/quic-fuzz-XXXXXX";
    std::string base = ::mkdtemp(dir);
    std::ofstream(base + "/c.pem") << pem->certificate;
    std::ofstream(base + "/k.pem") << pem->key;
    return *quic::ServerCredentials::Load(base + "/c.pem", base + "/k.pem");
  }();
  return creds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool server = data[0] & 1;
  std::deque<std::string> datagrams;
  for (size_t i = 1; i + 2 <= size && datagrams.size() < 64;) {
    size_t len = std::min<size_t>(size_t(data[i]) << 8 | data[i + 1], size - i - 2);
    datagrams.emplace_back(reinterpret_cast<const char*>(data) + i + 2, len);
    i += 2 + len;
  }
  asio::io_context io;
  auto packets = std::make_shared<ScriptedPackets>(io.get_executor(), std::move(datagrams));
  quic::Config config;
  config.handshake_timeout = std::chrono::milliseconds(50);
  config.datagrams = true;
  if (server) {
    quic::ServerTLS tls;
    tls.credentials = Credentials();
    tls.alpn = {"fuzz"};
    auto endpoint = quic::Endpoint::Make(packets, config, tls);
    io.run();
    (void)endpoint->Close();
  } else {
    quic::ClientTLS tls;
    tls.server_name = "fuzz.test";
    tls.alpn = {"fuzz"};
    tls.policy = std::make_shared<tls::PeerPolicy>();
    asio::co_spawn(io, [](network::PacketConnPtr p, quic::ClientTLS tls, quic::Config config) -> network::Task<void> {
      auto conn = co_await quic::Dial(Context::Background(), p, ScriptedPackets::Peer(), tls, config);
      if (conn) (*conn)->CloseWithError(0);
    }(packets, tls, config), asio::detached);
    io.run();
  }
  return 0;
}
