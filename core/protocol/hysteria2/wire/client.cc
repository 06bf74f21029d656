/*
 * Keeps one authenticated QUIC connection to the server and opens TCP streams and UDP sessions on
 * it. Requests fetch the link from the shared links_, whose connect function dials, authenticates
 * with an HTTP/3 POST and records the agreed send rate. TCP requests then exchange a request and a
 * response on their own stream, while UDP sessions share the connection's datagrams, which a
 * receive loop sorts by session id. The session table has no lock, so it is used only on the
 * connection's executor.
 */
#include "core/protocol/hysteria2/wire/client.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <unordered_map>

#include "core/common/network/buffered_conn.h"
#include "core/protocol/hysteria2/wire/codec.h"
#include "core/protocol/hysteria2/wire/salamander.h"
#include "core/protocol/hysteria2/wire/server.h"
#include "core/protocol/hysteria2/wire/udp_framing.h"
#include "core/transport/quic/datagram_flow.h"
#include "core/transport/quic/hop_packet_conn.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/http3/session.h"
#include "core/transport/quic/on_executor.h"
#include "core/transport/quic/send_rate.h"

namespace quorlane::hysteria2 {

using network::Task;
namespace http3 = quic::http3;

namespace {
constexpr auto kAuthTimeout = std::chrono::seconds(15);
constexpr size_t kResponseBuffer = 8192;
}  // namespace

Error AuthenticationFailed(int status) {
  return Error::New("authentication failed, status code: " + std::to_string(status));
}

const Error& ErrUDPDisabledByServer() {
  static const Error err = Error::New("UDP disabled by server");
  return err;
}

// Returns the lower of the client's rate and the server's receive limit, in bytes per second. With
// own_send 12,500,000, "5000000" gives 5,000,000 and "0" gives 12,500,000, as 0 sets no limit.
// "auto", an own rate of 0, or text that is empty, overflowing or not entirely digits gives 0.
uint64_t ClientSendRate(uint64_t own_send, std::string_view server_rx) {
  if (own_send == 0 || server_rx == "auto") return 0;
  uint64_t rx = 0;
  auto [p, ec] = std::from_chars(server_rx.data(), server_rx.data() + server_rx.size(), rx);
  if (ec != std::errc() || p != server_rx.data() + server_rx.size()) return 0;
  return rx != 0 && rx < own_send ? rx : own_send;
}

// One authenticated connection and its UDP sessions (kept on the
// connection's executor).
struct Client::Link {
  quic::ConnectionPtr conn;
  http3::SessionPtr h3;
  bool udp = false;
  // Incremented before use, so the first session id is 1.
  uint32_t next_session = 0;
  // Holds each flow strongly until the flow's callback erases its id.
  std::unordered_map<uint32_t, quic::DatagramFlowPtr> flows;
  network::TaskGroup tasks;

  bool IsAlive() const { return conn->IsAlive(); }
  void Abandon() { conn->CloseWithError(0x100, ""); }
};

Client::Client(Context ctx, log::ContextLoggerPtr logger, ClientConfig config)
    : ctx_(std::move(ctx)), logger_(std::move(logger)), config_(std::move(config)) {
  if (config_.tls.alpn.empty()) config_.tls.alpn = {"h3"};
  // Requests hold the client while they connect, so `this` outlives the call.
  links_ = std::make_shared<quic::SharedLink<Link>>([this](Context ctx) { return Connect(std::move(ctx)); });
}

// The shared link closes its connection when the last request lets go.
Client::~Client() = default;

uint64_t Client::NegotiatedSendRate() const {
  // Connect writes the rate under the same mutex; the value is that of the latest successful
  // authentication.
  std::lock_guard lock(mu_);
  return send_rate_;
}

Task<Result<Client::LinkPtr>> Client::Connect(Context ctx) {
  if (config_.tls_error) co_return config_.tls_error;
  network::Socksaddr server = config_.server;
  // The socket serves the link shared by many requests, so it gets the client's context rather
  // than that of the request that caused the connect.
  auto dialed =
      co_await quic::DialServerPacketConn(ctx_, config_.dialer, server, config_.hop_ports, config_.hop_interval);
  if (!dialed) co_return dialed.error();
  network::PacketConnPtr pc = *dialed;
  bool obfs = !config_.salamander_password.empty();
  // The wrapping comes before quic::Dial, so the handshake packets pass through it too.
  if (obfs) pc = SalamanderPacketConn(std::move(pc), config_.salamander_password);
  auto conn = co_await quic::Dial(ctx, pc, server, config_.tls, QUICConfig(obfs));
  if (!conn) co_return conn.error();
  quic::ConnectionPtr c = *conn;

  auto link = std::make_shared<Link>();
  link->conn = c;
  auto session = co_await quic::On(c->GetExecutor(), [](quic::ConnectionPtr c) -> Task<Result<http3::SessionPtr>> {
    co_return http3::Session::Client(std::move(c), 64 * 1024);
  }(c));
  if (!session) {
    c->CloseWithError(0x100, "");
    co_return session.error();
  }
  link->h3 = *session;
  http3::Request auth;
  auth.method = "POST";
  auth.authority = std::string(kAuthHost);
  auth.path = std::string(kAuthPath);
  auth.headers = {{std::string(kHeaderAuth), config_.password},
                  {std::string(kHeaderCCRX), std::to_string(config_.recv_bps)},
                  {std::string(kHeaderPadding), RandomPadding(256, 2048)}};
  auto within = ctx.WithTimeout(kAuthTimeout);
  auto response = co_await link->h3->RoundTrip(within.first, std::move(auth));
  if (!response || response->status != kStatusAuthOK) {
    // A failed authentication closes the QUIC connection explicitly, since the link is not handed
    // to anyone.
    c->CloseWithError(0x100, "");
    if (!response) co_return Wrap("authenticate", response.error());
    co_return AuthenticationFailed(response->status);
  }
  link->udp = response->Header(kHeaderUDP) == "true";
  uint64_t send_rate = ClientSendRate(config_.send_bps, response->Header(kHeaderCCRX));
  {
    std::lock_guard lock(mu_);
    send_rate_ = send_rate;
  }
  quic::HoldSendRate(*c, send_rate, logger_, ctx_, config_.brutal_debug);
  if (link->udp && !config_.udp_disabled) {
    // The link owns this task through `tasks`; a strong pointer held by the loop would keep the
    // link alive through its own task.
    std::weak_ptr<Link> weak = link;
    // The state is passed as parameters, which live in the coroutine frame. Captures would be lost
    // with this temporary lambda while the loop is still running.
    link->tasks.Spawn(c->GetExecutor(), [](std::weak_ptr<Link> weak, quic::ConnectionPtr c) -> Task<void> {
      for (;;) {
        auto d = co_await c->ReceiveDatagram(Context::Background());
        if (!d) break;
        auto link = weak.lock();
        if (!link) break;
        auto m = ParseUDPMessage(d->Bytes());
        // A malformed datagram, an unknown session or an unparsable address drops just that
        // datagram; only a receive error or a vanished link ends the loop.
        if (!m) continue;
        auto it = link->flows.find(m->session_id);
        if (it == link->flows.end()) continue;
        auto from = network::Socksaddr::Parse(m->address);
        if (from) it->second->Deliver(m->AsFragment(), *from);
      }
    }(weak, c));
  }
  co_return link;
}

Task<Result<network::ConnPtr>> Client::DialConn(Context ctx, network::Socksaddr destination) {
  // Keeps the client alive while the coroutine is suspended, because the connect function uses
  // `this`.
  auto self = shared_from_this();
  auto link = co_await links_->Get(ctx);
  if (!link) co_return link.error();
  co_return co_await Open(std::move(ctx), *link, std::move(destination));
}

Task<Result<network::ConnPtr>> Client::Open(Context ctx, LinkPtr link, network::Socksaddr destination) {
  auto stream = co_await link->conn->OpenStream(ctx);
  if (!stream) co_return stream.error();
  quic::StreamPtr s = *stream;
  auto request = EncodeTCPRequest(destination.String(), RandomPadding(64, 512));
  if (Error err = co_await s->Write(request)) {
    (void)s->Close();
    co_return err;
  }
  auto buffered = network::BufferedConn::From(s, kResponseBuffer);
  TCPResponse response;
  for (;;) {
    // A result of 0 means the response is still incomplete; a positive one is its length, which is
    // consumed so that only the data after it remains.
    auto n = ParseTCPResponse(buffered->Buffered(), response);
    if (!n) {
      s->CancelRead(0x100);
      (void)s->Close();
      co_return n.error();
    }
    if (*n > 0) {
      buffered->Consume(*n);
      break;
    }
    Error err;
    // A response that does not fit the buffer can never complete. Otherwise Fill is asked for one
    // byte more than is held, so each round makes progress.
    if (buffered->Buffered().size() >= buffered->Size()) {
      err = Error::New("response too long");
    } else {
      err = co_await buffered->Fill(buffered->Buffered().size() + 1);
    }
    if (err) {
      (void)s->Close();
      co_return Wrap("read response", err);
    }
  }
  if (!response.ok) {
    (void)s->Close();
    co_return Error::New(response.message.empty() ? std::string("the server refused the stream") : response.message);
  }
  // The buffered wrapper is returned rather than the raw stream, as it may already hold payload
  // that arrived right behind the response.
  co_return network::ConnPtr(buffered);
}

Task<Result<network::PacketConnPtr>> Client::ListenPacket(Context ctx) {
  auto self = shared_from_this();
  // Checked before fetching the link, so a client without UDP does not connect just to refuse.
  if (config_.udp_disabled) co_return network::ErrInvalidArgument();
  auto link = co_await links_->Get(ctx);
  if (!link) co_return link.error();
  if (!(*link)->udp) co_return ErrUDPDisabledByServer();
  LinkPtr l = *link;
  // Moves to the connection's executor, where next_session and flows may be touched without a
  // lock.
  co_return co_await quic::On(l->conn->GetExecutor(), [](LinkPtr l) -> Task<Result<network::PacketConnPtr>> {
    uint32_t id = ++l->next_session;
    // The link's table owns the flow, so a strong pointer in the flow's callback would form a
    // cycle.
    std::weak_ptr<Link> weak = l;
    auto flow = std::make_shared<quic::DatagramFlow>(
        l->conn, id, UDPFraming(),
        [weak](uint32_t id) {
          if (auto l = weak.lock()) l->flows.erase(id);
        },
        std::chrono::nanoseconds(0));
    // Registered before the flow is returned, so replies to its first packet find it in the table.
    l->flows.emplace(id, flow);
    co_return network::PacketConnPtr(flow);
  }(l));
}

void Client::Drop(Error cause) { links_->Drop(std::move(cause)); }

Error Client::Close() {
  Drop(ErrClosed());
  return {};
}

}  // namespace quorlane::hysteria2
