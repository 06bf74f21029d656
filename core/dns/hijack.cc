#include "core/dns/hijack.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>

#include "core/adapter/inbound_context_helpers.h"
#include "core/dns/message.h"
#include "core/dns/signal.h"
#include "core/dns/transport/stream.h"

namespace quorlane::dns {
namespace {

constexpr auto kQueryIdle = std::chrono::seconds(10);
// The idle deadline moves at most this often: arming a timer per datagram
// would cost a system call each.
constexpr auto kIdleStep = std::chrono::seconds(1);

// Pushes the read deadline to `kQueryIdle` after now when it last moved
// more than `kIdleStep` ago.
template <typename C>
void ExtendIdle(C& conn, std::chrono::steady_clock::time_point& moved) {
  const auto now = std::chrono::steady_clock::now();
  if (now - moved < kIdleStep) return;
  moved = now;
  conn.SetReadDeadline(now + kQueryIdle);
}

// Lets the answer tasks of one stream write one at a time. Used only on
// the stream's executor.
struct WriteTurn {
  bool busy = false;
  std::deque<std::shared_ptr<Signal>> waiting;

  network::Task<void> Take() {
    if (!busy) {
      busy = true;
      co_return;
    }
    auto turn = std::make_shared<Signal>();
    waiting.push_back(turn);
    co_await turn->Wait();
  }
  void Give() {
    if (waiting.empty()) {
      busy = false;
      return;
    }
    auto next = waiting.front();
    waiting.pop_front();
    next->Set();
  }
};

Context WithQueryMetadata(const Context& ctx, const adapter::InboundContext& metadata) {
  return adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(metadata));
}

network::Task<void> AnswerStreamQuery(Context ctx, std::shared_ptr<adapter::DNSRouter> router, network::ConnPtr conn,
                                      std::shared_ptr<WriteTurn> turn, Message query, adapter::InboundContext metadata,
                                      log::ContextLoggerPtr logger) {
  auto executor = conn->GetExecutor();
  auto answer = co_await router->Exchange(WithQueryMetadata(ctx, metadata), std::move(query), {});
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  if (!answer) {
    if (logger) logger->DebugContext(ctx, "DNS hijack: ", answer.error());
    conn->Close();  // ends the read loop as well
    co_return;
  }
  if (answer->size() > 0xFFFF) co_return;
  network::Buffer framed = network::Buffer::Get(answer->size() + 3);
  auto* out = reinterpret_cast<uint8_t*>(framed.FreeSpace().data());
  Put16(out, uint16_t(answer->size()));
  std::memcpy(out + 2, answer->data(), answer->size());
  framed.Extend(answer->size() + 2);
  co_await turn->Take();
  (void)co_await conn->Write(framed.Bytes());
  turn->Give();
}

}  // namespace

network::Task<Error> HijackDNSStream(Context ctx, std::shared_ptr<adapter::DNSRouter> router, network::ConnPtr conn,
                                     adapter::InboundContext metadata, log::ContextLoggerPtr logger) {
  metadata.destination = {};
  auto turn = std::make_shared<WriteTurn>();
  Error err;
  std::chrono::steady_clock::time_point moved{};
  while (true) {
    ExtendIdle(*conn, moved);
    uint8_t head[2];
    if ((err = co_await ReadFull(*conn, head))) break;
    const uint16_t length = Get16(head);
    if (length == 0) {
      err = Error::New("FORMERR");
      break;
    }
    Message query(length);
    if ((err = co_await ReadFull(*conn, query))) break;
    if (!Validate(query)) {
      err = Error::New("dns: bad message");
      break;
    }
    boost::asio::co_spawn(conn->GetExecutor(),
                          AnswerStreamQuery(ctx, router, conn, turn, std::move(query), metadata, logger),
                          boost::asio::detached);
  }
  if (network::IsClosedOrCanceled(err)) co_return Error{};
  co_return err;
}

network::Task<void> ExchangeDNSPacket(Context ctx, std::shared_ptr<adapter::DNSRouter> router,
                                      log::ContextLoggerPtr logger, network::PacketConnPtr conn, network::Buffer query,
                                      adapter::InboundContext metadata, network::Socksaddr destination) {
  auto executor = conn->GetExecutor();
  Bytes bytes(reinterpret_cast<const uint8_t*>(query.Data()), query.Len());
  Error err;
  if (!Validate(bytes)) {
    err = Error::New("dns: bad message");
  } else {
    Message message(bytes.begin(), bytes.end());
    Context query_ctx = WithQueryMetadata(ctx, metadata);
    auto answer = co_await router->Exchange(std::move(query_ctx), std::move(message), {});
    if (!answer) {
      err = answer.error();
    } else {
      auto packed = TruncateDNSMessage(bytes, *answer, kHijackHeadroom);
      if (!packed) {
        err = packed.error();
      } else {
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        err = co_await conn->WritePacket(*packed, destination);
      }
    }
  }
  if (err && logger) logger->ErrorContext(ctx, Wrap("process DNS packet", err).Text());
}

network::Task<Error> HijackDNSPacket(Context ctx, std::shared_ptr<adapter::DNSRouter> router,
                                     network::PacketConnPtr conn, std::vector<network::HeldPacket> held,
                                     adapter::InboundContext metadata, log::ContextLoggerPtr logger) {
  metadata.destination = {};
  auto executor = conn->GetExecutor();
  for (auto& packet : held)
    boost::asio::co_spawn(
        executor, ExchangeDNSPacket(ctx, router, logger, conn, std::move(packet.payload), metadata, packet.destination),
        boost::asio::detached);
  Error err;
  std::chrono::steady_clock::time_point moved{};
  while (true) {
    ExtendIdle(*conn, moved);
    network::Buffer buffer = network::Buffer::Get(16384);
    auto source = co_await conn->ReadPacket(buffer);
    if (!source) {
      err = source.error();
      break;
    }
    boost::asio::co_spawn(executor, ExchangeDNSPacket(ctx, router, logger, conn, std::move(buffer), metadata, *source),
                          boost::asio::detached);
  }
  conn->Close();
  if (network::IsClosedOrCanceled(err)) co_return Error{};
  co_return Wrap("process DNS packet", err);
}

}  // namespace quorlane::dns
