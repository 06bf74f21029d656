// Fixtures for Hysteria2 between our own ends on loopback: a dialer that
// opens connected UDP sockets and notes the ports it dialled, a server
// handler that echoes streams and datagrams and notes what it was handed,
// and the test PKI.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "core/common/network/udp_conn.h"
#include "core/protocol/hysteria2/wire/client.h"
#include "core/protocol/hysteria2/wire/server.h"
#include "tests/core/transport/quic/quic_test_util.h"

namespace quorlane::hy2test {

using network::Task;
namespace asio = boost::asio;

class LoopbackDialer final : public network::Dialer {
 public:
  Task<Result<network::ConnPtr>> DialContext(Context, std::string, network::Socksaddr destination) override {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket s(ex);
    s.open(asio::ip::udp::v4());
    boost::system::error_code ec;
    s.connect(destination.UdpEndpoint(), ec);
    if (ec) co_return Error::New(ec.message());
    {
      std::lock_guard lock(mu_);
      ports_.push_back(destination.Port());
    }
    co_return network::ConnPtr(network::UdpConn::Make(std::move(s)));
  }
  Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return network::ErrUnsupported();
  }
  std::vector<uint16_t> Ports() {
    std::lock_guard lock(mu_);
    return ports_;
  }

 private:
  std::mutex mu_;
  std::vector<uint16_t> ports_;
};

// Streams are echoed (port 1 is refused with "refused here"); datagrams
// come back from the address they were sent to.
class EchoHandler final : public hysteria2::ServerHandler {
 public:
  void NewStream(Context ctx, network::ConnPtr stream, network::Socksaddr, network::Socksaddr destination) override {
    Note(ctx, destination);
    network::SpawnConnectionTask(stream->GetExecutor(), [](network::ConnPtr s, uint16_t port) -> Task<void> {
      auto* reporter = network::FindReporter(*s);
      if (port == 1) {
        if (reporter) (void)co_await reporter->ReportHandshakeFailure(Error::New("refused here"));
        co_return;
      }
      if (reporter) (void)co_await reporter->ReportHandshakeSuccess({});
      std::vector<std::byte> buf(65536);
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n) break;
        if (co_await s->Write(std::span(buf).first(*n))) break;
      }
      (void)s->CloseWrite();
    }(stream, destination.Port()));
  }
  void NewPacketFlow(Context ctx, network::PacketConnPtr flow, network::Socksaddr,
                     network::Socksaddr destination) override {
    Note(ctx, destination);
    network::SpawnConnectionTask(flow->GetExecutor(), [](network::PacketConnPtr f) -> Task<void> {
      network::Buffer b = network::Buffer::Get(network::kLargeBufferSize);
      for (;;) {
        b.Reset(network::kPacketHeadroom);
        auto from = co_await f->ReadPacket(b);
        if (!from) break;
        if (co_await f->WritePacket(b, *from)) break;
      }
    }(flow));
  }
  std::vector<std::pair<int, std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Note(const Context& ctx, const network::Socksaddr& destination) {
    auto user = hysteria2::UserFromContext(ctx);
    std::lock_guard lock(mu_);
    seen_.emplace_back(user ? *user : -1, destination.String());
  }
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> seen_;
};

// Writes `data` and reads the echo back at the same time.
inline Task<Result<std::string>> EchoThrough(network::ConnPtr conn, const std::string& data) {
  auto ex = co_await asio::this_coro::executor;
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  std::optional<Result<std::string>> read;
  network::SpawnConnectionTask(ex, [](network::ConnPtr c, std::optional<Result<std::string>>& out) -> Task<void> {
    out.emplace(co_await quictest::ReadAll(*c));
  }(conn, read));
  if (Error err = co_await conn->Write(std::as_bytes(std::span(data)))) co_return err;
  (void)conn->CloseWrite();
  asio::steady_timer wait(ex);
  while (!read) {
    wait.expires_after(std::chrono::milliseconds(5));
    co_await wait.async_wait(asio::use_awaitable);
  }
  co_return std::move(*read);
}

}  // namespace quorlane::hy2test
