/*
 * Connects to the server on demand and relays streams and UDP flows over that one connection. A
 * request asks the shared link for a connection; when one must be made, Connect dials, starts the
 * tasks for authentication, the connection's end, heartbeats and incoming replies, and returns
 * without waiting for them. DialConn then opens a stream on the link, while ListenPacket hops to
 * the connection's executor before it touches the association map. Replies find their way back
 * through that map by association id.
 */
#include "core/protocol/tuic/wire/client.h"

#include <openssl/rand.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <unordered_map>

#include "core/common/network/buffered_conn.h"
#include "core/common/network/task_group.h"
#include "core/protocol/tuic/wire/auth.h"
#include "core/protocol/tuic/wire/server.h"
#include "core/protocol/tuic/wire/stream_command.h"
#include "core/protocol/tuic/wire/udp.h"
#include "core/transport/quic/bound_packet_conn.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/on_executor.h"

namespace quorlane::tuic {

using network::Task;

// One connection and its UDP associations (kept on the connection's
// executor).
struct Client::Link {
  quic::ConnectionPtr conn;
  std::unordered_map<uint16_t, AssociationPtr> associations;
  // The next id to try; it wraps from 65535 to 0, so it may name an id still in use.
  uint16_t next_assoc = 0;
  // Streams handed out and still open: heartbeats flow while any is.
  std::shared_ptr<std::atomic<int>> active = std::make_shared<std::atomic<int>>(0);
  // Set once, by the task that waits for the connection to close; from then on no association may
  // be added.
  bool ended = false;
  quic::Notifier ended_notify;
  network::TaskGroup tasks;

  bool IsAlive() const { return conn->IsAlive(); }
  void Abandon() { conn->CloseWithError(kCloseNormal, ""); }
};

namespace {

// A proxied stream as handed out: the QUIC stream itself to every copy,
// counted as a relaying task while it lives.
class TuicClientStream final : public network::WrapperConn {
 public:
  TuicClientStream(network::ConnPtr stream, std::shared_ptr<std::atomic<int>> active)
      : WrapperConn(std::move(stream)), active_(std::move(active)) {
    // Relaxed order is enough: the number guards no other data, and the heartbeat task only asks
    // whether it is above zero.
    active_->fetch_add(1, std::memory_order_relaxed);
  }
  ~TuicClientStream() override { active_->fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<int>> active_;
};

// Sends one command on a unidirectional stream of its own and closes it. This is best effort: a
// failure to open or write is swallowed, so callers learn nothing of it. The buffer holds any
// command, as kMaxHeaderSize (269) is the longest packet header and an authentication takes 50
// bytes.
Task<void> TuicSendCommand(quic::ConnectionPtr conn, Command c) {
  std::array<std::byte, kMaxHeaderSize> out;
  size_t n = PutCommand(out, c);
  auto stream = co_await conn->OpenUniStream(Context::Background());
  if (!stream) co_return;
  (void)co_await (*stream)->Write(std::span(out).first(n));
  (void)(*stream)->Close();
}

}  // namespace

Client::Client(Context ctx, log::ContextLoggerPtr logger, ClientConfig config)
    : ctx_(std::move(ctx)), logger_(std::move(logger)), config_(std::move(config)) {
  // Resumption needs sessions remembered from earlier connections, so a cache is made when the
  // caller gave none.
  if (config_.zero_rtt) {
    // A resumed connection's first commands go out as early data.
    if (!config_.tls.sessions) config_.tls.sessions = std::make_shared<quic::SessionCache>();
    config_.tls.early_dial = true;
  }
  // A zero or negative interval would give the heartbeat loop deadlines that have already passed.
  if (config_.heartbeat.count() <= 0) config_.heartbeat = std::chrono::seconds(10);
  // Every request holds the client while it connects.
  shared_ = std::make_shared<quic::SharedLink<Link>>([this](Context ctx) { return Connect(std::move(ctx)); });
}

Client::~Client() = default;

bool Client::LastSentEarlyData() const {
  std::lock_guard lock(mu_);
  return sent_early_;
}

Task<Result<Client::LinkPtr>> Client::Connect(Context ctx) {
  if (config_.tls_error) co_return Wrap("open connection", config_.tls_error);
  network::Socksaddr server = config_.server;
  // The socket is opened under the client's own context, not the `ctx` passed in, since it serves
  // later requests too.
  auto udp = co_await config_.dialer->DialContext(ctx_, "udp", server);
  if (!udp) co_return Wrap("open connection", udp.error());
  auto pc = std::make_shared<quic::BoundPacketConn>(*udp, server);
  auto conn = co_await quic::Dial(ctx, pc, server, config_.tls, QUICConfig(config_.congestion));
  if (!conn) co_return Wrap("open connection", conn.error());
  quic::ConnectionPtr c = *conn;
  {
    // LastSentEarlyData may read this from another thread.
    std::lock_guard lock(mu_);
    sent_early_ = c->AttemptedEarlyData();
  }
  auto link = std::make_shared<Link>();
  link->conn = c;
  // The starting value only decides where the search for a free id begins; ListenPacket skips ids
  // in use, so any value works.
  uint16_t first_assoc = 0;
  (void)RAND_bytes(reinterpret_cast<unsigned char*>(&first_assoc), sizeof first_assoc);
  link->next_assoc = first_assoc;
  // The link owns the task group, so tasks that need the link are passed a weak pointer; a shared
  // one among their parameters would make the link keep itself alive.
  std::weak_ptr<Link> weak = link;
  // The task lambdas below capture nothing on purpose: coroutine parameters are stored in the
  // coroutine's frame, while captures would die with the temporary lambda at the end of the
  // statement.
  const auto& ex = c->GetExecutor();

  // Authentication, on a task of its own.
  link->tasks.Spawn(ex, [](quic::ConnectionPtr c, Uuid uuid, std::string password,
                           log::ContextLoggerPtr logger) -> Task<void> {
    // The exporter needs the whole handshake (a 0-RTT dial returns before).
    if (Error err = co_await c->HandshakeDone(Context::Background())) co_return;
    auto token = ExportToken(c->TLSSession(), uuid, password);
    // Without a token the server would never accept this connection, so it is closed at once
    // instead of being left to time out.
    if (!token) {
      if (logger) logger->Error(Wrap("authenticate", token.error()));
      c->CloseWithError(kCloseAuthFailed, "");
      co_return;
    }
    Command auth;
    auth.type = CommandType::kAuthenticate;
    auth.uuid = uuid;
    auth.token = *token;
    co_await TuicSendCommand(c, auth);
  }(c, config_.uuid, config_.password, logger_));

  // The connection's end: associations end with it.
  link->tasks.Spawn(ex, [](std::weak_ptr<Link> weak, quic::ConnectionPtr c) -> Task<void> {
    co_await c->WaitClosed();
    auto l = weak.lock();
    if (!l) co_return;
    // The flag goes up before the notification, so the heartbeat loop sees it on waking, and
    // before the associations close, so their callbacks send no dissociation on a dead connection.
    l->ended = true;
    l->ended_notify.Notify();
    // The map is emptied first because an association's callback erases from it; an erase during
    // the loop would otherwise invalidate the iterator.
    auto associations = std::move(l->associations);
    for (auto& [id, a] : associations) a->CloseHere();
  }(weak, c));

  // Heartbeats while something is relayed.
  link->tasks.Spawn(ex, [](std::weak_ptr<Link> weak, quic::ConnectionPtr c,
                           std::chrono::nanoseconds every) -> Task<void> {
    std::array<std::byte, kHeartbeatSize> beat;
    // A default Command is a heartbeat, so the two bytes are 5 (version) and 4 (type).
    PutCommand(beat, Command{});
    for (;;) {
      auto l = weak.lock();
      if (!l || l->ended) co_return;
      // Sleeps for one interval, or less when the connection ends.
      co_await l->ended_notify.Wait(std::chrono::steady_clock::now() +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(every));
      if (l->ended) co_return;
      // With no open stream and no association the beat is skipped, so this loop does nothing to
      // hold off the 30 s idle timeout from QUICConfig.
      if (l->active->load(std::memory_order_relaxed) > 0 || !l->associations.empty())
        (void)co_await c->SendDatagram(beat);
    }
  }(weak, c, config_.heartbeat));

  // Replies as datagrams.
  link->tasks.Spawn(ex, [](std::weak_ptr<Link> weak, quic::ConnectionPtr c) -> Task<void> {
    for (;;) {
      auto d = co_await c->ReceiveDatagram(Context::Background());
      if (!d) co_return;
      auto l = weak.lock();
      if (!l) co_return;
      Command cmd;
      auto n = ParseCommand(d->Bytes(), cmd);
      // Anything but a whole packet is dropped without ending the loop. A 100-byte datagram with
      // an IPv4 address has a 17-byte header, leaving 83: a size of 80 passes and the 3 spare
      // bytes are ignored, a size of 90 does not.
      if (!n || *n == 0 || cmd.type != CommandType::kPacket || d->Len() - *n < cmd.size) continue;
      auto it = l->associations.find(cmd.assoc_id);
      if (it != l->associations.end()) it->second->Deliver(cmd, d->Bytes().subspan(*n, cmd.size));
    }
  }(weak, c));

  // Replies on unidirectional streams, one packet each.
  link->tasks.Spawn(ex, [](std::weak_ptr<Link> weak, quic::ConnectionPtr c) -> Task<void> {
    for (;;) {
      auto stream = co_await c->AcceptUniStream(Context::Background());
      if (!stream) co_return;
      auto l = weak.lock();
      if (!l) co_return;
      // Each stream gets its own task, so a slow one cannot hold up the others.
      l->tasks.Spawn(c->GetExecutor(), [](std::weak_ptr<Link> weak, quic::StreamPtr s) -> Task<void> {
        // Room for the longest header and the largest payload together, as Fill must hold the
        // whole packet in the buffer.
        auto buffered = network::BufferedConn::From(s, kMaxHeaderSize + kMaxPacketSize);
        (void)s->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        Command cmd;
        Error err = co_await ReadCommandHeader(*buffered, cmd);
        if (!err && cmd.type == CommandType::kPacket) err = co_await buffered->Fill(cmd.size);
        // Locked again only after the reads: the link may have gone while they were waiting.
        auto l = weak.lock();
        if (!err && l && cmd.type == CommandType::kPacket) {
          auto it = l->associations.find(cmd.assoc_id);
          if (it != l->associations.end()) it->second->Deliver(cmd, buffered->Buffered().first(cmd.size));
        }
        (void)s->Close();
      }(weak, *stream), [s = *stream] { (void)s->Close(); });
    }
  }(weak, c));
  co_return link;
}

// Encodes the header before asking for a connection, so a destination that cannot be encoded
// (invalid, or a domain that is empty or over 255 bytes) fails without dialing. For
// example.com:443 the header is 2 + 1 + 1 + 11 + 2 = 17 bytes.
Task<Result<network::ConnPtr>> Client::DialConn(Context ctx, network::Socksaddr destination) {
  auto self = shared_from_this();
  Command c;
  c.type = CommandType::kConnect;
  c.address = destination;
  std::array<std::byte, kMaxHeaderSize> header;
  size_t n = PutCommand(header, c);
  if (n == 0) co_return Error::New("bad destination " + destination.String());
  auto link = co_await shared_->Get(ctx);
  if (!link) co_return link.error();
  auto stream = co_await (*link)->conn->OpenStream(ctx);
  if (!stream) co_return stream.error();
  quic::StreamPtr s = *stream;
  if (Error err = co_await s->Write(std::span(header).first(n))) {
    (void)s->Close();
    co_return err;
  }
  // Counted only now, so a failed dial never keeps heartbeats going. The counter is shared rather
  // than borrowed, as the stream may outlive the link.
  co_return network::ConnPtr(std::make_shared<TuicClientStream>(s, (*link)->active));
}

Task<Result<network::PacketConnPtr>> Client::ListenPacket(Context ctx) {
  auto self = shared_from_this();
  auto link = co_await shared_->Get(ctx);
  if (!link) co_return link.error();
  LinkPtr l = *link;
  RelayMode mode = config_.udp_stream ? RelayMode::kQuic : RelayMode::kNative;
  co_return co_await quic::On(l->conn->GetExecutor(), [](LinkPtr l, RelayMode mode) -> Task<Result<network::PacketConnPtr>> {
    // The connection may have closed between Get and this point on its executor; an association
    // added now would miss the closing loop in Connect.
    if (l->ended) co_return l->conn->Err() ? l->conn->Err() : ErrClosed();
    // With all 65536 ids taken the search below would never end.
    if (l->associations.size() >= 65536) co_return Error::New("too many UDP associations");
    // Example: with next_assoc at 65535 and id 0 in use, this call takes 65535, and the next one
    // skips 0 and takes 1.
    uint16_t id = l->next_assoc++;
    while (l->associations.count(id)) id = l->next_assoc++;
    // The link's map holds the association and the association holds the callback, so a shared
    // pointer here would close a cycle.
    std::weak_ptr<Link> weak = l;
    auto association = std::make_shared<Association>(
        l->conn, id, mode,
        [weak](uint16_t id) {
          auto l = weak.lock();
          if (!l) return;
          l->associations.erase(id);
          // Once the connection has ended there is nobody to tell; otherwise the server is told to
          // forget the id.
          if (l->ended) return;
          Command c;
          c.type = CommandType::kDissociate;
          c.assoc_id = id;
          l->tasks.Spawn(l->conn->GetExecutor(), TuicSendCommand(l->conn, c));
        },
        std::chrono::nanoseconds(0));
    l->associations.emplace(id, association);
    co_return network::PacketConnPtr(association);
  }(l, mode));
}

void Client::Drop(Error cause) { shared_->Drop(std::move(cause)); }

// A plain drop: the client keeps no closed state of its own.
Error Client::Close() {
  Drop(ErrClosed());
  return {};
}

}  // namespace quorlane::tuic
