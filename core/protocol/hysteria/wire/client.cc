/*
 * Carries streams and UDP sessions over one shared QUIC connection. SharedLink calls Connect when
 * a link is needed; Connect dials, exchanges hellos on the first stream and starts a task that
 * hands incoming datagrams to their flows. DialConn and ListenPacket take the link, then send a
 * request on a stream of their own through Request. A granted stream becomes the caller's
 * connection, while a granted UDP session gets a flow that lives as long as its stream. The flow
 * table has no lock and is used only on the connection's executor.
 */
#include "core/protocol/hysteria/wire/client.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <unordered_map>

#include "core/common/network/errors.h"
#include "core/common/network/task_group.h"
#include "core/protocol/hysteria/wire/read_message.h"
#include "core/protocol/hysteria/wire/server.h"
#include "core/protocol/hysteria/wire/udp_framing.h"
#include "core/protocol/hysteria/wire/xplus.h"
#include "core/transport/quic/datagram_flow.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/hop_packet_conn.h"
#include "core/transport/quic/on_executor.h"
#include "core/transport/quic/send_rate.h"

namespace quorlane::hysteria {

using network::Task;

namespace {
// Limits only the wait for the server's hello, as a read deadline set once ours has been written.
constexpr auto kHyHelloTimeout = std::chrono::seconds(10);
constexpr size_t kHyResponseBuffer = 1 + 4 + 2 + kMaxMessageLength;
}  // namespace

const Error& ErrUDPDisabledByServer() {
  static const Error err = Error::New("UDP disabled by server");
  return err;
}

// One accepted connection and its UDP sessions (kept on the connection's
// executor).
struct Client::Link {
  quic::ConnectionPtr conn;
  std::unordered_map<uint32_t, quic::DatagramFlowPtr> flows;
  // Declared last and so destroyed first, while the connection and the flow table still exist.
  network::TaskGroup tasks;

  bool IsAlive() const { return conn->IsAlive(); }
  void Abandon() { conn->CloseWithError(0, ""); }
};

Client::Client(Context ctx, log::ContextLoggerPtr logger, ClientConfig config)
    : ctx_(std::move(ctx)), logger_(std::move(logger)), config_(std::move(config)) {
  // The default applies only when the TLS settings name no protocol.
  if (config_.tls.alpn.empty()) config_.tls.alpn = {"hysteria"};
  // Requests hold the client while they connect, so `this` outlives the call.
  links_ = std::make_shared<quic::SharedLink<Link>>([this](Context ctx) { return Connect(std::move(ctx)); });
}

// The shared link closes its connection when the last request lets go.
Client::~Client() = default;

// These are the rates of the last accepted hello; dropping the link does not reset them.
Rates Client::ServerRates() const {
  std::lock_guard lock(mu_);
  return server_rates_;
}

Task<Result<Client::LinkPtr>> Client::Connect(Context ctx) {
  if (config_.tls_error) co_return config_.tls_error;
  network::Socksaddr server = config_.server;
  // The socket is opened under the client's own context, while the QUIC dial and the first stream
  // use the context of this attempt.
  auto dialed =
      co_await quic::DialServerPacketConn(ctx_, config_.dialer, server, config_.hop_ports, config_.hop_interval);
  if (!dialed) co_return dialed.error();
  network::PacketConnPtr pc = *dialed;
  bool xplus = !config_.xplus_password.empty();
  // The wrapper must be in place before the dial, so that QUIC sends and receives its packets
  // through it from the start.
  if (xplus) pc = XPlusPacketConn(std::move(pc), config_.xplus_password);
  quic::Config qc = QUICConfig(xplus, {config_.connection_window, config_.stream_window}, config_.mtu_discovery);
  qc.datagrams = !config_.udp_disabled;
  auto conn = co_await quic::Dial(ctx, pc, server, config_.tls, qc);
  if (!conn) co_return conn.error();
  quic::ConnectionPtr c = *conn;

  // The hello on the first stream.
  auto fail = [&c](Error err) -> Error {
    // No Link owns the connection yet, so each failure from here until the hello is accepted must
    // close it explicitly.
    c->CloseWithError(0, "");
    return err;
  };
  auto stream = co_await c->OpenStream(ctx);
  if (!stream) co_return fail(stream.error());
  quic::StreamPtr s = *stream;
  ClientHello ours{config_.rates, config_.auth};
  std::vector<std::byte> hello_wire = EncodeClientHello(ours);
  if (Error err = co_await s->Write(hello_wire)) co_return fail(Wrap("write client hello", err));
  (void)s->SetReadDeadline(std::chrono::steady_clock::now() + kHyHelloTimeout);
  auto control = network::BufferedConn::From(s, kHyResponseBuffer + 16);
  ServerHello hello;
  if (Error err = co_await ReadMessage(*control, ParseServerHello, hello))
    co_return fail(Wrap("read server hello", err));
  (void)control->Close();
  // The hello was well formed but refuses us; its message gives the reason.
  if (!hello.ok) co_return fail(Error::New("remote error: " + hello.message));
  {
    std::lock_guard lock(mu_);
    server_rates_ = hello.rates;
  }
  // We send at what the server receives at.
  quic::HoldSendRate(*c, hello.rates.recv_bps, logger_, ctx_);

  auto link = std::make_shared<Link>();
  link->conn = c;
  // Without datagrams there is nothing to receive, and ListenPacket refuses on the same two
  // conditions.
  if (!config_.udp_disabled && c->MaxDatagramSize() > 0) {
    // The task belongs to the link's own group, so a strong pointer would be a cycle that keeps
    // the link alive.
    std::weak_ptr<Link> weak = link;
    // The lambda captures nothing and takes its values as parameters: parameters are copied into
    // the coroutine's frame, while captures would vanish with the temporary lambda at the end of
    // this statement.
    link->tasks.Spawn(c->GetExecutor(), [](std::weak_ptr<Link> weak, quic::ConnectionPtr c) -> Task<void> {
      for (;;) {
        // The background context detaches the loop from the request that happened to open the
        // link; a failed receive ends it.
        auto d = co_await c->ReceiveDatagram(Context::Background());
        if (!d) break;
        auto link = weak.lock();
        if (!link) break;
        auto m = ParseUDPMessage(d->Bytes());
        // A datagram that cannot be parsed, names an unknown session or has an invalid source is
        // skipped, and the loop goes on with the next one.
        if (!m) continue;
        auto it = link->flows.find(m->session_id);
        if (it == link->flows.end()) continue;
        auto from = network::Socksaddr::FromHost(m->host, m->port);
        if (from.IsValid()) it->second->Deliver(m->AsFragment(), from);
      }
    }(weak, c));
  }
  co_return link;
}

// Opens a stream, sends the request and reads the response into `response`. An error means the
// exchange itself failed; a refusal comes back as success with response.ok false, which the caller
// must check and then close the stream.
Task<Result<std::shared_ptr<network::BufferedConn>>> Client::Request(Context ctx, LinkPtr link,
                                                                     const ClientRequest& request,
                                                                     ServerResponse& response) {
  auto stream = co_await link->conn->OpenStream(ctx);
  if (!stream) co_return stream.error();
  quic::StreamPtr s = *stream;
  std::vector<std::byte> wire = EncodeClientRequest(request);
  if (Error err = co_await s->Write(wire)) {
    (void)s->Close();
    co_return err;
  }
  auto buffered = network::BufferedConn::From(s, kHyResponseBuffer);
  if (Error err = co_await ReadMessage(*buffered, ParseServerResponse, response)) {
    // The response may be only partly read, so the read side is cancelled as well.
    s->CancelRead(0);
    (void)s->Close();
    co_return Wrap("read response", err);
  }
  // The buffered wrapper is returned, not the bare stream, because it may already hold payload
  // bytes that arrived right behind the response.
  co_return buffered;
}

Task<Result<network::ConnPtr>> Client::DialConn(Context ctx, network::Socksaddr destination) {
  // Keeps the client alive across the awaits below, since the connect callback holds only a bare
  // `this`.
  auto self = shared_from_this();
  auto link = co_await links_->Get(ctx);
  if (!link) co_return link.error();
  ServerResponse response;
  ClientRequest request{false, destination.AddrString(), destination.Port()};
  auto stream = co_await Request(ctx, *link, request, response);
  if (!stream) co_return stream.error();
  if (!response.ok) {
    (void)(*stream)->Close();
    co_return Error::New(response.message.empty() ? std::string("the server refused the stream") : response.message);
  }
  co_return network::ConnPtr(*stream);
}

Task<Result<network::PacketConnPtr>> Client::ListenPacket(Context ctx) {
  auto self = shared_from_this();
  // Refused before a link is requested, so no connection is opened for it.
  if (config_.udp_disabled) co_return network::ErrInvalidArgument();
  auto got = co_await links_->Get(ctx);
  if (!got) co_return got.error();
  LinkPtr link = *got;
  // The link is up but cannot carry datagrams, so no session is asked for.
  if (link->conn->MaxDatagramSize() == 0) co_return ErrUDPDisabledByServer();
  ServerResponse response;
  // A UDP request names no destination; the response brings the session id that datagrams are
  // matched by.
  ClientRequest request{true, {}, 0};
  auto stream = co_await Request(ctx, link, request, response);
  if (!stream) co_return stream.error();
  std::shared_ptr<network::BufferedConn> s = *stream;
  if (!response.ok) {
    (void)s->Close();
    co_return Error::New("remote error: " + response.message);
  }
  // The caller may run on another executor, so the flow is made and registered on the connection's
  // own, where the receive loop reads the table.
  co_return co_await quic::On(link->conn->GetExecutor(),
                              [](LinkPtr l, uint32_t id, network::ConnPtr s) -> Task<Result<network::PacketConnPtr>> {
                                // The link's table holds the flow and the flow holds its close
                                // callback, so a strong link pointer in that callback would close
                                // a cycle.
                                std::weak_ptr<Link> weak = l;
                                // The session ends with its stream, from either side.
                                auto flow = std::make_shared<quic::DatagramFlow>(
                                    l->conn, id, UDPFraming(),
                                    [weak, s](uint32_t id) {
                                      (void)s->Close();
                                      // If the link is already gone, so is its table, and there is
                                      // nothing to erase.
                                      if (auto l = weak.lock()) l->flows.erase(id);
                                    },
                                    std::chrono::nanoseconds(0));
                                // The receive loop skips datagrams for this session until the
                                // entry exists.
                                l->flows[id] = flow;
                                // The watcher below may still be waiting in Read after the flow is
                                // closed and must not keep it alive.
                                std::weak_ptr<quic::DatagramFlow> weak_flow = flow;
                                l->tasks.Spawn(
                                    l->conn->GetExecutor(),
                                    [](network::ConnPtr s, std::weak_ptr<quic::DatagramFlow> f) -> Task<void> {
                                      // The content is thrown away: only the end of the stream
                                      // matters, and an end or an error there closes the flow.
                                      std::byte sink[64];
                                      for (;;) {
                                        auto n = co_await s->Read(sink);
                                        if (!n) break;
                                      }
                                      if (auto flow = f.lock()) (void)flow->Close();
                                    }(s, weak_flow));
                                co_return network::PacketConnPtr(flow);
                              }(link, response.udp_session, s));
}

void Client::Drop(Error cause) { links_->Drop(std::move(cause)); }

// The connection, its tasks and its flows belong to the link, so dropping that is all there is to
// do here.
Error Client::Close() {
  Drop(ErrClosed());
  return {};
}

}  // namespace quorlane::hysteria
