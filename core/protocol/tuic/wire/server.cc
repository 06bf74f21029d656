/*
 * Accepts TUIC connections, authenticates each one and hands its streams and UDP flows to the
 * handler. ServeConnection starts four tasks per connection: a timer for authentication and one
 * loop each for unidirectional streams, bidirectional streams and datagrams. They meet in a Peer,
 * which they use without a lock because they run on the connection's executor. Commands may arrive
 * before the authentication does, so streams wait on `auth_changed` and datagrams are held in
 * `early` until Authenticate accepts the token or the connection ends. The user tables are shared
 * by all connections and guarded by `mu_`.
 */
#include "core/protocol/tuic/wire/server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>

#include "core/common/network/buffered_conn.h"
#include "core/common/network/errors.h"
#include "core/protocol/tuic/wire/auth.h"
#include "core/protocol/tuic/wire/stream_command.h"

namespace quorlane::tuic {

using network::Task;

namespace {

// A type of its own, since the context finds values by type and a bare int could clash with
// another.
struct TuicAuthenticatedUser {
  int position;
};

// A command header must be in within this time once its stream opened.
constexpr auto kTuicHeaderTimeout = std::chrono::seconds(10);
// Datagrams held while a connection has not yet authenticated.
constexpr size_t kTuicEarlyDatagrams = 32;

}  // namespace

Context ContextWithUser(const Context& ctx, int user) {
  return ctx.WithValue<TuicAuthenticatedUser>(std::make_shared<TuicAuthenticatedUser>(TuicAuthenticatedUser{user}));
}

std::optional<int> UserFromContext(const Context& ctx) {
  auto user = ctx.Value<TuicAuthenticatedUser>();
  if (!user) return std::nullopt;
  return user->position;
}

// Both ends use these settings; the client's Connect calls this too. Datagrams must stay on, as
// heartbeats and natively relayed UDP travel in them. The windows equal their maximums, 8 MiB a
// stream and 20 MiB a connection, so two streams with full windows leave 4 MiB for all the others.
quic::Config QUICConfig(quic::Congestion congestion) {
  quic::Config c;
  c.idle_timeout = std::chrono::seconds(30);
  c.max_streams_bidi = 1024;
  c.max_streams_uni = 1024;
  c.stream_window = c.max_stream_window = 8 * 1024 * 1024;
  c.connection_window = c.max_connection_window = 20 * 1024 * 1024;
  c.stream_send_buffer = 4 * 1024 * 1024;
  c.datagrams = true;
  c.datagram_queue = 1024;
  c.congestion = congestion;
  return c;
}

// One connection's state, on its executor.
struct Server::Peer {
  quic::ConnectionPtr conn;
  bool authenticated = false;
  bool ended = false;
  // The server's context at first; Authenticate replaces it with one that carries the user.
  Context ctx;
  quic::Notifier auth_changed;
  std::vector<network::Buffer> early;  // datagrams held until authentication
  std::unordered_map<uint16_t, AssociationPtr> associations;
};

Server::Server(Context ctx, log::ContextLoggerPtr logger, ServerConfig config, std::shared_ptr<ServerHandler> handler)
    : ctx_(ctx), logger_(logger), config_(std::move(config)), handler_(std::move(handler)), accepting_(ctx, logger) {}

Server::~Server() { (void)Close(); }

// Start copies these settings, so a change made later does not reach a listener already started.
void Server::SetTLS(quic::ServerTLS tls) { config_.tls = std::move(tls); }

// Both tables change under one lock, so Authenticate cannot pair a new UUID with an old password.
// Connections already authenticated are not checked again.
void Server::SetUsers(std::map<Uuid, int> uuids, std::unordered_map<int, std::string> passwords) {
  std::lock_guard lock(mu_);
  uuids_ = std::move(uuids);
  passwords_ = std::move(passwords);
}

Error Server::Start(network::PacketConnPtr socket) {
  quic::ServerTLS tls = config_.tls;
  tls.early_data = config_.zero_rtt;
  quic::Config qc = QUICConfig(config_.congestion);
  // The server sends no heartbeat commands; its interval drives QUIC's own keep-alive instead.
  qc.keep_alive = config_.heartbeat;
  auto self = shared_from_this();
  return accepting_.Start(
      std::move(socket), qc, std::move(tls), [self](quic::ConnectionPtr c) { return self->ServeConnection(c); },
      kCloseNormal);
}

Error Server::Close() { return accepting_.Close(); }

Task<void> Server::ServeConnection(quic::ConnectionPtr conn) {
  auto self = shared_from_this();
  auto peer = std::make_shared<Peer>();
  peer->conn = conn;
  peer->ctx = ctx_;
  const auto& ex = conn->GetExecutor();
  accepting_.tasks().Spawn(ex, AuthTimer(peer));
  accepting_.tasks().Spawn(ex, UniLoop(peer));
  accepting_.tasks().Spawn(ex, BidiLoop(peer));
  accepting_.tasks().Spawn(ex, DatagramLoop(peer));
  co_await conn->WaitClosed();
  // Set before the notification: the timer and the waiting streams recheck the flag when woken and
  // would otherwise go back to sleep.
  peer->ended = true;
  peer->auth_changed.Notify();
  peer->early.clear();
  // Moved out first, because each association's callback erases from the peer's map and would
  // disturb a loop over it.
  auto associations = std::move(peer->associations);
  for (auto& [id, a] : associations) a->CloseHere();
}

Task<void> Server::AuthTimer(PeerPtr peer) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(config_.auth_timeout);
  // A wake-up alone proves nothing, so all three conditions are tested again each time round.
  while (!peer->authenticated && !peer->ended && std::chrono::steady_clock::now() < deadline)
    co_await peer->auth_changed.Wait(deadline);
  if (peer->authenticated || peer->ended) co_return;
  if (logger_) logger_->DebugContext(ctx_, "authentication timeout from ", peer->conn->RemoteAddr());
  peer->conn->CloseWithError(kCloseAuthTimeout, "authentication timeout");
}

// False means that the connection ended before it authenticated. True does not promise that it is
// still open, which is why HandlePacket tests `ended` itself.
Task<bool> Server::WaitAuthenticated(const PeerPtr& peer) {
  while (!peer->authenticated && !peer->ended) co_await peer->auth_changed.Wait();
  co_return peer->authenticated;
}

void Server::Authenticate(const PeerPtr& peer, const Command& c) {
  // A repeated authentication is ignored, even with a wrong token, so the user cannot change
  // during a connection.
  if (peer->authenticated) return;
  std::optional<int> user;
  std::string password;
  {
    // The password is copied out so that the lock is not held during the key export.
    std::lock_guard lock(mu_);
    auto it = uuids_.find(c.uuid);
    if (it != uuids_.end()) {
      user = it->second;
      auto pw = passwords_.find(it->second);
      if (pw != passwords_.end()) password = pw->second;
    }
  }
  bool ok = false;
  if (user) {
    auto expected = ExportToken(peer->conn->TLSSession(), c.uuid, password);
    ok = expected.ok() && TokensEqual(*expected, c.token);
  }
  if (!ok) {
    if (logger_) logger_->DebugContext(ctx_, "authentication failed from ", peer->conn->RemoteAddr());
    peer->conn->CloseWithError(kCloseAuthFailed, "authentication failed");
    return;
  }
  // The context is replaced before waiters are woken, so the streams they resume carry the user.
  peer->authenticated = true;
  peer->ctx = ContextWithUser(ctx_, *user);
  peer->auth_changed.Notify();
  // Nothing here suspends, so the held datagrams are handled, in order of arrival, before
  // DatagramLoop can handle a newer one.
  auto early = std::move(peer->early);
  for (auto& d : early) HandleDatagram(peer, d.Bytes());
}

Task<void> Server::UniLoop(PeerPtr peer) {
  auto self = shared_from_this();
  for (;;) {
    auto stream = co_await peer->conn->AcceptUniStream(ctx_);
    if (!stream) break;
    quic::StreamPtr s = *stream;
    accepting_.tasks().Spawn(s->GetExecutor(), ServeUni(peer, s), [s] { (void)s->Close(); });
  }
}

Task<void> Server::BidiLoop(PeerPtr peer) {
  auto self = shared_from_this();
  for (;;) {
    auto stream = co_await peer->conn->AcceptStream(ctx_);
    if (!stream) break;
    quic::StreamPtr s = *stream;
    accepting_.tasks().Spawn(s->GetExecutor(), ServeBidi(peer, s), [s] { (void)s->Close(); });
  }
}

Task<void> Server::ServeUni(PeerPtr peer, quic::StreamPtr stream) {
  auto self = shared_from_this();
  auto buffered = network::BufferedConn::From(stream, kMaxHeaderSize + kMaxPacketSize);
  (void)stream->SetReadDeadline(std::chrono::steady_clock::now() + kTuicHeaderTimeout);
  // Unlike in ServeBidi the read deadline is never lifted: header and payload must both arrive
  // within it.
  Command c;
  Error err = co_await ReadCommandHeader(*buffered, c);
  if (!err && c.type == CommandType::kAuthenticate) {
    Authenticate(peer, c);
  } else if (!err && c.type == CommandType::kPacket) {
    // The payload is not read until the connection is authenticated.
    bool authed = co_await WaitAuthenticated(peer);
    if (authed) err = co_await buffered->Fill(c.size);
    if (authed && !err) HandlePacket(peer, c, buffered->Buffered().first(c.size), RelayMode::kQuic);
  } else if (!err && c.type == CommandType::kDissociate) {
    if (co_await WaitAuthenticated(peer)) {
      auto it = peer->associations.find(c.assoc_id);
      if (it != peer->associations.end()) {
        // A copy of the pointer keeps the association alive through CloseHere, as its callback
        // erases the map's own reference.
        AssociationPtr a = it->second;
        a->CloseHere();
      }
    }
  } else if (!err) {
    err = Error::New("unexpected command on a unidirectional stream");
  }
  if (err && !network::IsClosedOrCanceled(err) && logger_)
    logger_->DebugContext(peer->ctx, "process stream from ", peer->conn->RemoteAddr(), ": ", err);
  (void)stream->Close();
}

Task<void> Server::ServeBidi(PeerPtr peer, quic::StreamPtr stream) {
  auto self = shared_from_this();
  auto buffered = network::BufferedConn::From(stream, kMaxHeaderSize);
  (void)stream->SetReadDeadline(std::chrono::steady_clock::now() + kTuicHeaderTimeout);
  Command c;
  Error err = co_await ReadCommandHeader(*buffered, c);
  if (!err && c.type != CommandType::kConnect) err = Error::New("unexpected command on a bidirectional stream");
  if (err) {
    if (!network::IsClosedOrCanceled(err) && logger_)
      logger_->DebugContext(peer->ctx, "process stream from ", peer->conn->RemoteAddr(), ": ", err);
    stream->CancelRead(kCloseBadCommand);
    stream->CancelWrite(kCloseBadCommand);
    co_return;
  }
  // A connect may overtake the authentication, so the stream waits here; on false the connection
  // is gone and nothing is left to reset.
  if (!co_await WaitAuthenticated(peer)) co_return;
  (void)stream->SetReadDeadline(network::kNoDeadline);
  auto handler = handler_.lock();
  if (!handler) co_return;
  // The handler gets the buffered wrapper, not the bare stream, since data that followed the
  // header may already sit in its buffer.
  handler->NewStream(peer->ctx, buffered, peer->conn->RemoteAddr(), c.address);
}

Task<void> Server::DatagramLoop(PeerPtr peer) {
  auto self = shared_from_this();
  for (;;) {
    auto d = co_await peer->conn->ReceiveDatagram(ctx_);
    if (!d) break;
    if (!peer->authenticated) {
      // Held unparsed, the first 32 only; later ones are dropped, as UDP permits.
      if (peer->early.size() < kTuicEarlyDatagrams) peer->early.push_back(std::move(*d));
      continue;
    }
    HandleDatagram(peer, d->Bytes());
  }
}

void Server::HandleDatagram(const PeerPtr& peer, std::span<const std::byte> datagram) {
  Command c;
  auto n = ParseCommand(datagram, c);
  if (!n || *n == 0) return;
  if (c.type != CommandType::kPacket) return;  // heartbeats keep the path alive, nothing more
  // Cannot underflow, because the parser never reports more bytes than it was given. Bytes beyond
  // the stated size are ignored.
  if (datagram.size() - *n < c.size) return;
  HandlePacket(peer, c, datagram.subspan(*n, c.size), RelayMode::kNative);
}

// Delivers to the association the packet names, or opens one. `mode` matters only on opening:
// packets that later arrive the other way still go to the same association and leave its mode as
// it is.
void Server::HandlePacket(const PeerPtr& peer, const Command& c, std::span<const std::byte> payload,
                          RelayMode mode) {
  if (peer->ended) return;
  auto it = peer->associations.find(c.assoc_id);
  if (it != peer->associations.end()) {
    it->second->Deliver(c, payload);
    return;
  }
  // A new association begins with the first fragment of a packet, which
  // names where it goes.
  if (c.frag_id != 0 || !c.address.IsValid()) return;
  auto handler = handler_.lock();
  if (!handler) return;
  // Weak, because the peer's map owns the association, which owns the callback.
  std::weak_ptr<Peer> weak = peer;
  auto association = std::make_shared<Association>(
      peer->conn, c.assoc_id, mode,
      [weak](uint16_t id) {
        if (auto p = weak.lock()) p->associations.erase(id);
      },
      config_.udp_timeout);
  // Registered before anything else can act on it, then given the packet that opened it, and only
  // then handed to the handler.
  peer->associations.emplace(c.assoc_id, association);
  association->Deliver(c, payload);
  handler->NewPacketFlow(peer->ctx, association, peer->conn->RemoteAddr(), c.address);
}

}  // namespace quorlane::tuic
