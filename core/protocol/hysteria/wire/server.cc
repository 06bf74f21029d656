/*
 * Authenticates QUIC connections and passes their streams and UDP sessions to the handler. Start
 * gives the accepting endpoint a callback that runs ServeConnection, which must get through
 * Handshake before it starts DatagramLoop and one ServeStream task per accepted stream. These
 * tasks share a Peer: ServeStream enters a UDP session in its table, DatagramLoop gives the
 * session a flow at its first datagram, and the end of the stream, the flow or the connection
 * removes it. The user found in the handshake travels to the handler in the Peer's context.
 */
#include "core/protocol/hysteria/wire/server.h"

#include "core/common/network/answering_conn.h"
#include "core/common/network/buffered_conn.h"
#include "core/common/network/timeout.h"
#include "core/common/quote.h"
#include "core/protocol/hysteria/wire/read_message.h"
#include "core/protocol/hysteria/wire/udp_framing.h"
#include "core/protocol/hysteria/wire/xplus.h"
#include "core/transport/quic/datagram_flow.h"
#include "core/transport/quic/send_rate.h"

namespace quorlane::hysteria {

using network::Task;

namespace {

// A type of its own, because the context stores and finds the value by type.
struct HyAuthenticatedUser {
  int position;
};

// The first stream and its hello must be in within this time, and so must
// the request on every other stream.
constexpr auto kHyHandshakeTimeout = std::chrono::seconds(10);
// How long a refused client has to read its answer before the close.
constexpr auto kHyRefusalLinger = std::chrono::seconds(3);
// Version, two rates, length and the longest auth: 65554 bytes. ReadMessage fails on a message
// that does not fit its buffer, so this must cover the largest valid hello.
constexpr size_t kHyHelloBuffer = 1 + 16 + 2 + 0xffff;
// Flag, host length, longest host and port: 2053 bytes.
constexpr size_t kHyRequestBuffer = 1 + 2 + kMaxHostLength + 2;

// The answer to a stream's request.
std::vector<std::byte> HyStreamAnswer(bool ok, std::string message) {
  // The session id stays 0, since this answers TCP requests; UDP sessions count from 1.
  ServerResponse response{ok, 0, std::move(message)};
  return EncodeServerResponse(response);
}

}  // namespace

Context ContextWithUser(const Context& ctx, int user) {
  return ctx.WithValue<HyAuthenticatedUser>(std::make_shared<HyAuthenticatedUser>(HyAuthenticatedUser{user}));
}

// Empty when the context does not descend from one made by ContextWithUser.
std::optional<int> UserFromContext(const Context& ctx) {
  auto user = ctx.Value<HyAuthenticatedUser>();
  if (!user) return std::nullopt;
  return user->position;
}

// The directions cross: with 100 out and 50 in configured, a client that sends 80 and receives 40
// gets 40 out and 50 in.
Rates ServerRates(const ServerConfig& config, const Rates& client) {
  Rates out;
  out.send_bps = client.recv_bps == 0 ? config.send_bps : std::min(config.send_bps, client.recv_bps);
  out.recv_bps = client.send_bps == 0 ? config.recv_bps : std::min(config.recv_bps, client.send_bps);
  return out;
}

quic::Config QUICConfig(bool xplus, QUICWindows windows, bool mtu_discovery) {
  quic::Config c;
  c.idle_timeout = std::chrono::seconds(30);
  // Well below the idle timeout, so a quiet but living connection is not dropped.
  c.keep_alive = std::chrono::seconds(10);
  c.max_streams_bidi = 1024;
  // Initial and maximum window are the same, so the window starts at full size and does not grow.
  c.stream_window = c.max_stream_window = windows.stream ? windows.stream : 8 * 1024 * 1024;
  c.connection_window = c.max_connection_window = windows.connection ? windows.connection : 20 * 1024 * 1024;
  c.stream_send_buffer = 4 * 1024 * 1024;
  c.datagrams = true;
  c.datagram_queue = 1024;
  c.congestion = quic::Congestion::kBrutal;
  // The salt takes room in each packet, so QUIC has to account for it.
  c.packet_overhead = xplus ? kXPlusSaltSize : 0;
  c.mtu_discovery = mtu_discovery;
  return c;
}

// The state of one connection. ServeConnection's task keeps it alive for as long as streams are
// accepted.
struct Server::Peer {
  quic::ConnectionPtr conn;
  Context ctx;
  struct Session {
    network::ConnPtr stream;
    quic::DatagramFlowPtr flow;
  };
  // Incremented before use, so the first session is 1.
  uint32_t next_session = 0;
  std::unordered_map<uint32_t, Session> sessions;

  // The entry leaves the table before anything is closed: closing the flow or stream can lead back
  // here with the same id, and that call then finds nothing to do.
  void EndSession(uint32_t id) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    Session s = std::move(it->second);
    sessions.erase(it);
    (void)s.stream->Close();
    // Null until the session's first datagram has arrived.
    if (s.flow) (void)s.flow->Close();
  }
};

// ctx_ and logger_ are copies because accepting_, declared last and so initialized last, takes the
// parameters by move. The handler is kept only weakly, so the caller must hold it.
Server::Server(Context ctx, log::ContextLoggerPtr logger, ServerConfig config, std::shared_ptr<ServerHandler> handler)
    : ctx_(ctx),
      logger_(logger),
      config_(std::move(config)),
      handler_(std::move(handler)),
      accepting_(std::move(ctx), std::move(logger)) {
  // Goes through the setter so that an empty ALPN list is filled in here too.
  SetTLS(config_.tls);
}

Server::~Server() { (void)Close(); }

void Server::SetTLS(quic::ServerTLS tls) {
  config_.tls = std::move(tls);
  if (config_.tls.alpn.empty()) config_.tls.alpn = {"hysteria"};
}

// Affects later handshakes only: a connection already accepted keeps the position stored in its
// context.
void Server::SetUsers(std::unordered_map<std::string, int> users) {
  std::lock_guard lock(mu_);
  users_ = std::move(users);
}

std::optional<int> Server::Lookup(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(key);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

Error Server::Start(network::PacketConnPtr socket) {
  network::PacketConnPtr pc = socket;
  bool xplus = !config_.xplus_password.empty();
  // Wrapped before QUIC sees the socket, so all its packets pass through XPlus.
  if (xplus) pc = XPlusPacketConn(std::move(pc), config_.xplus_password);
  quic::Config qc = QUICConfig(xplus, {config_.connection_window, config_.stream_window}, config_.mtu_discovery);
  // Follows the same switch that keeps ServeConnection from starting DatagramLoop.
  qc.datagrams = !config_.udp_disabled;
  if (config_.max_streams > 0) qc.max_streams_bidi = config_.max_streams;
  // Needs the server to be owned by a shared_ptr; the callback then keeps it alive for the
  // connections it serves.
  auto self = shared_from_this();
  return accepting_.Start(
      pc, qc, config_.tls, [self](quic::ConnectionPtr c) { return self->ServeConnection(std::move(c)); }, 0);
}

Error Server::Close() { return accepting_.Close(); }

Task<void> Server::ServeConnection(quic::ConnectionPtr conn) {
  auto self = shared_from_this();
  auto peer = std::make_shared<Peer>();
  peer->conn = conn;
  // Handshake has already closed the connection when it fails. Nothing below runs for a client
  // without a known key.
  if (Error err = co_await Handshake(peer)) co_return;
  if (!config_.udp_disabled) accepting_.tasks().Spawn(conn->GetExecutor(), DatagramLoop(peer));
  for (;;) {
    auto stream = co_await conn->AcceptStream(ctx_);
    if (!stream) break;
    quic::StreamPtr s = *stream;
    accepting_.tasks().Spawn(s->GetExecutor(), ServeStream(peer, s), [s] { (void)s->Close(); });
  }
  // The ids are collected first because EndSession erases from the table, which would invalidate
  // the iterator of a loop over it.
  std::vector<uint32_t> ids;
  for (const auto& [id, session] : peer->sessions) ids.push_back(id);
  for (uint32_t id : ids) peer->EndSession(id);
}

// Returns an error only after closing the connection itself. Time running out, a failed accept and
// a bad hello share one exit; an unknown key gets an answer first.
Task<Error> Server::Handshake(std::shared_ptr<Peer> peer) {
  quic::ConnectionPtr conn = peer->conn;
  auto first = co_await network::Timeout(conn->AcceptStream(ctx_), kHyHandshakeTimeout);
  Error err;
  std::shared_ptr<network::BufferedConn> control;
  ClientHello hello;
  // Two layers: an empty outer result means the time ran out, an empty inner one that accepting
  // failed.
  if (!first) {
    err = Error::New("no stream within the handshake time");
  } else if (!*first) {
    err = first->error();
  } else {
    quic::StreamPtr s = **first;
    (void)s->SetReadDeadline(std::chrono::steady_clock::now() + kHyHandshakeTimeout);
    control = network::BufferedConn::From(s, kHyHelloBuffer);
    if (Error e = co_await ReadMessage(*control, ParseClientHello, hello)) err = Wrap("read client hello", e);
  }
  if (err) {
    if (logger_) logger_->DebugContext(ctx_, "connection from ", conn->RemoteAddr(), ": ", err);
    conn->CloseWithError(kCloseProtocol, err.Text());
    co_return err;
  }
  auto user = Lookup(hello.auth);
  if (!user) {
    // The key a client sent is never logged.
    err = Error::New("authentication failed from " + conn->RemoteAddr().String());
    if (logger_) logger_->ErrorContext(ctx_, err);
    ServerHello refusal;
    refusal.message = std::string(kWrongPassword);
    // The answer is written and its stream finished before the wait, since closing a QUIC
    // connection at once can discard stream data the client has not received yet.
    std::vector<std::byte> refusal_wire = EncodeServerHello(refusal);
    (void)co_await control->Write(refusal_wire);
    (void)control->CloseWrite();
    (void)co_await network::Timeout(conn->WaitClosed(), kHyRefusalLinger);
    conn->CloseWithError(kCloseAuth, std::string(kWrongPassword));
    co_return err;
  }
  ServerHello welcome;
  welcome.ok = true;
  welcome.rates = ServerRates(config_, hello.rates);
  peer->ctx = ContextWithUser(ctx_, *user);
  // Set before the welcome is written, so what follows already goes out at the rate the welcome
  // states.
  quic::HoldSendRate(*conn, welcome.rates.send_bps, logger_, ctx_);
  std::vector<std::byte> welcome_wire = EncodeServerHello(welcome);
  if (Error e = co_await control->Write(welcome_wire)) {
    conn->CloseWithError(kCloseProtocol, e.Text());
    co_return e;
  }
  (void)control->Close();
  co_return Error{};
}

Task<void> Server::ServeStream(std::shared_ptr<Peer> peer, quic::StreamPtr stream) {
  auto self = shared_from_this();
  auto buffered = network::BufferedConn::From(stream, kHyRequestBuffer);
  (void)stream->SetReadDeadline(std::chrono::steady_clock::now() + kHyHandshakeTimeout);
  ClientRequest request;
  // The deadline covers the request alone. It is lifted right after, so that a relayed stream or a
  // held UDP session may stay silent for longer.
  Error err = co_await ReadMessage(*buffered, ParseClientRequest, request);
  (void)stream->SetReadDeadline(network::kNoDeadline);
  if (!err && request.udp) {
    if (config_.udp_disabled) {
      ServerResponse refusal{false, 0, "UDP disabled"};
      std::vector<std::byte> wire = EncodeServerResponse(refusal);
      (void)co_await buffered->Write(wire);
      (void)buffered->Close();
      co_return;
    }
    uint32_t id = ++peer->next_session;
    // Entered before the answer is written: the client may send datagrams as soon as it reads the
    // id, and DatagramLoop drops those of an unknown session.
    peer->sessions[id] = {buffered, nullptr};
    ServerResponse accepted{true, id, {}};
    std::vector<std::byte> wire = EncodeServerResponse(accepted);
    if (Error e = co_await buffered->Write(wire)) {
      // The client never got the id, so the entry must not stay behind.
      peer->EndSession(id);
      co_return;
    }
    co_await HoldSession(peer, id, buffered);
    co_return;
  }
  network::Socksaddr destination;
  if (!err) {
    destination = network::Socksaddr::FromHost(request.host, request.port);
    if (request.host.empty() || !destination.IsValid()) err = Error::New("bad address " + Escape(request.host));
  }
  if (err) {
    if (logger_) logger_->DebugContext(peer->ctx, "process stream from ", peer->conn->RemoteAddr(), ": ", err);
    // Unreadable requests and bad addresses are both refused in the response format a client
    // expects.
    auto conn = std::make_shared<network::AnsweringConn>(buffered, HyStreamAnswer);
    (void)co_await conn->ReportHandshakeFailure(err);
    co_return;
  }
  auto handler = handler_.lock();
  if (!handler) co_return;
  // No response has been written yet; the wrapped stream carries HyStreamAnswer to encode it once
  // the outcome is known.
  handler->NewStream(peer->ctx, std::make_shared<network::AnsweringConn>(buffered, HyStreamAnswer),
                     peer->conn->RemoteAddr(), destination);
}

Task<void> Server::HoldSession(std::shared_ptr<Peer> peer, uint32_t id, network::ConnPtr stream) {
  // The session lasts while its stream does; the client sends nothing on it.
  std::byte sink[64];
  // Whatever arrives is discarded; the first failed read ends the session and closes its flow.
  for (;;) {
    auto n = co_await stream->Read(sink);
    if (!n) break;
  }
  peer->EndSession(id);
}

Task<void> Server::DatagramLoop(std::shared_ptr<Peer> peer) {
  auto self = shared_from_this();
  // Only a weak reference is held while waiting for a datagram, so this loop does not prolong the
  // Peer's life once ServeConnection is done.
  std::weak_ptr<Peer> weak = peer;
  quic::ConnectionPtr conn = peer->conn;
  peer.reset();  // the connection's task owns it
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(ctx_);
    if (!d) break;
    auto p = weak.lock();
    if (!p) break;
    auto m = ParseUDPMessage(d->Bytes());
    // A malformed datagram, an unknown session or an invalid destination costs only that datagram,
    // not the connection.
    if (!m) continue;
    auto it = p->sessions.find(m->session_id);
    if (it == p->sessions.end()) continue;
    auto destination = network::Socksaddr::FromHost(m->host, m->port);
    if (!destination.IsValid()) continue;
    auto& session = it->second;
    // The flow is made here and not at the request, because the handler wants a destination and
    // only a datagram names one.
    if (!session.flow) {
      auto handler = handler_.lock();
      if (!handler) break;
      session.flow = std::make_shared<quic::DatagramFlow>(
          conn, m->session_id, UDPFraming(),
          [weak](uint32_t id) {
            if (auto p = weak.lock()) p->EndSession(id);
          },
          config_.udp_timeout);
      // Goes in before the handler receives the flow, so the datagram that opened it is not left
      // out.
      session.flow->Deliver(m->AsFragment(), destination);
      handler->NewPacketFlow(p->ctx, session.flow, conn->RemoteAddr(), destination);
      continue;
    }
    session.flow->Deliver(m->AsFragment(), destination);
  }
}

}  // namespace quorlane::hysteria
